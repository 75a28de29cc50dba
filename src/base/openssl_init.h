// OpenSSL's process-wide set-up, made first thing in a program's main.
//
// By default OpenSSL frees its global tables at exit (an atexit handler).
// A program of this project may end while threads of its pools are still
// inside OpenSSL: the pools are never joined, and an acknowledgement call
// that the stop cancelled can still be closing its TLS connection. The
// exit-time cleanup would free the tables from under such a thread and
// crash the process after an orderly stop. Without it, the process's end
// gives the memory back all the same.
#pragma once

namespace base {

// Initialises OpenSSL without its exit-time cleanup. Only the first
// initialisation of the process decides whether that cleanup runs, so call
// it before anything else can use OpenSSL: first thing in main.
void InitOpenSslWithoutExitCleanup();

}  // namespace base
