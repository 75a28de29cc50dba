# onguard-bridge: `make demo` shows the bridge at work against simulated
# peers; `make test` sets up, builds and runs every test; `make test-quick`
# runs the unit tests alone (the inner loop); `make build` only builds;
# `make install` (PREFIX, DESTDIR) installs the programs, the systemd units
# and an example configuration, and needs the build tools only (no test
# tools). BUILD_DIR, JOBS and TEST_JOBS may be overridden.
BUILD_DIR ?= build/release
ASAN_DIR  ?= build/asan
TSAN_DIR  ?= build/tsan
FUZZ_DIR  ?= build/fuzz
TSA_DIR   ?= build/tsa
# `make deb` writes the packages here; `make test-package` keeps its
# minimal Debian 12 root (a tarball) in PKG_CACHE between runs.
DEB_DIR   ?= build/deb
PKG_CACHE ?= build/cache
# Seconds each fuzz target runs for in `make fuzz`.
FUZZ_SECONDS ?= 60
JOBS      ?= $(shell nproc)
# Tests run at once by ctest. The suites mostly wait (on sockets, on the
# program's own timings), so more of them than cores keep the cores busy:
# CI runs 2 per core.
TEST_JOBS ?= $(JOBS)
PREFIX    ?= /usr/local
# Options of scripts/demo, e.g. DEMO_ARGS="--duration 60 --summary".
DEMO_ARGS ?=
# The compiler cache (when present) hashes paths relative to the checkout, so
# a fresh clone in another folder still finds what an earlier build compiled.
export CCACHE_BASEDIR   := $(CURDIR)
export CCACHE_NOHASHDIR := 1
CMAKE_GEN := -G Ninja
# ctest's limit per test case; every subprocess test also has its own.
CTEST     = ctest --output-on-failure -j $(TEST_JOBS) --timeout 300
# WERROR=ON makes warnings errors (-Werror) in every build tree.
WERROR    ?= OFF
CMAKE_OPTS = -DOGB_WERROR=$(WERROR)
# The release tree's debug information: RelWithDebInfo's -g; CI builds with
# -g1 (line tables and functions: the same machine code, for a quarter less
# compile time). Read when the tree is first configured.
RELEASE_DEBUG_INFO ?= -g
# The tests the sanitizer trees build and run: `sanitizers` (the suites so
# labelled: every unit suite and the concurrency-heavy process suites; see
# ogb_test in CMakeLists.txt), or `all`.
SAN_TESTS ?= sanitizers
# The ASan tree links the project's own libraries shared: one copy of the
# instrumented code instead of one per test program (9 GB of disk -> 2 GB).
# The TSan tree stays static: built shared, it reported OpenSSL's exit-time
# cleanup through frames tests/tsan.supp does not name.
ASAN_OPTS = -DBUILD_SHARED_LIBS=ON
# Every tracked C++ file: generated code lives in the build folders only.
FORMAT_FILES = $(shell git ls-files '*.cc' '*.h')
CLANG_FORMAT ?= clang-format

.PHONY: all deps deps-build deps-package deb test-package build demo install test test-quick test-asan asan test-tsan tsan tsa fuzz-build fuzz bench format format-check clean

all: build

# Every Debian package of every group (runtime, build, test); nothing is
# asked of the package manager when all are present.
deps:
	bash scripts/install-deps

deps-build:
	bash scripts/install-deps build

deps-package:
	bash scripts/install-deps package

$(BUILD_DIR)/build.ninja: | deps-build
	cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(RELEASE_DEBUG_INFO) -DNDEBUG" $(CMAKE_OPTS)

# A tree first configured without the test tools (by `make install` on a
# production host) is configured again once they are there.
build: deps $(BUILD_DIR)/build.ninja
	@grep -q '^OGB_HAVE_TESTS:INTERNAL=1' $(BUILD_DIR)/CMakeCache.txt || cmake $(BUILD_DIR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && $(CTEST)

# The suites labelled `unit` (in process, no program run as a subprocess,
# no packaging): the inner loop.
test-quick: build
	cd $(BUILD_DIR) && $(CTEST) -L unit

# Installs what is missing, builds the two programs and runs scripts/demo
# (Ctrl-C ends it and every process it started).
demo: deps-build $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target onguard-bridge onguard-sim
	bash scripts/demo --build $(BUILD_DIR) $(DEMO_ARGS)

# The programs to $(DESTDIR)$(PREFIX)/bin, the gRPC publisher library to
# $(PREFIX)/lib/onguard-bridge, the systemd units to
# $(PREFIX)/lib/systemd/system, the service account to $(PREFIX)/lib/sysusers.d,
# the example configuration to /etc/onguard-bridge/example and the README and
# docs/ to $(PREFIX)/share/doc/onguard-bridge (packaging/CMakeLists.txt).
install: deps-build $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target onguard-bridge onguard-sim
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"
	@# On this very system (no DESTDIR): make the service account, reload the units.
	@if [ -z "$(DESTDIR)" ] && command -v systemd-sysusers >/dev/null; then \
	  systemd-sysusers "$(PREFIX)/lib/sysusers.d/onguard-bridge.conf"; fi
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then systemctl daemon-reload; fi

# The Debian packages onguard-bridge and onguard-bridge-sim, built by
# dpkg-buildpackage from the checkout's files (debian/), then lintian, whose
# errors fail the target (scripts/build-deb).
deb: deps-package
	JOBS=$(JOBS) bash scripts/build-deb $(DEB_DIR)

# The packages as a site gets them: installed with apt into a fresh minimal
# Debian 12 root (made once with mmdebstrap, kept in PKG_CACHE), where the
# program runs and bridges the events of an onguard-sim on this host; the
# installed units pass systemd-analyze verify (tests/packaging/package_test.sh).
test-package: deb
	bash tests/packaging/package_test.sh $(CURDIR) $(DEB_DIR) $(PKG_CACHE)

# The unit tests and the concurrency-heavy process tests (SAN_TESTS) under
# AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DOGB_SANITIZE=ON -DOGB_BUILD_BENCH=OFF \
	  -DOGB_TEST_SET=$(SAN_TESTS) $(ASAN_OPTS) $(CMAKE_OPTS)
	cmake --build $(ASAN_DIR) -j $(JOBS)

test-asan: asan
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 $(CTEST)

# The same tests (SAN_TESTS) under ThreadSanitizer, at -O1. tests/tsan.supp
# names the only reports left out: races inside libraries that are not
# built with TSan.
tsan: deps
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DOGB_TSAN=ON -DOGB_BUILD_BENCH=OFF \
	  -DOGB_TEST_SET=$(SAN_TESTS) -DBUILD_SHARED_LIBS=OFF $(CMAKE_OPTS)
	cmake --build $(TSAN_DIR) -j $(JOBS)

test-tsan: tsan
	cd $(TSAN_DIR) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1 history_size=4" $(CTEST)

# Every file of src/ (programs and libraries) checked by clang with its
# thread-safety analysis, every warning an error: a field read or written
# without the lock its header names (GUARDED_BY), or a function called
# without the lock it needs (REQUIRES) or with one it takes itself
# (EXCLUDES), stops the build.
# Nothing runs, so no machine code is made: the analysis is the compiler's
# front end, each file of src/ is only checked (-fsyntax-only) and its
# object file is an empty stamp that the next run's dependencies go by; the
# links, tests and benchmarks are left out.
TSA_COMPILE = <CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fsyntax-only <SOURCE> && touch <OBJECT>
tsa: deps
	cmake -S . -B $(TSA_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_CXX_FLAGS=-Wthread-safety -DOGB_WERROR=ON "-DCMAKE_CXX_COMPILE_OBJECT=$(TSA_COMPILE)" \
	  -DOGB_BUILD_TESTS=OFF -DOGB_BUILD_BENCH=OFF
	cmake --build $(TSA_DIR) -j $(JOBS) --target \
	  $$(ninja -C $(TSA_DIR) -t targets all | sed -n 's|^\(src/[^:]*\.o\): .*|\1|p')

# The libFuzzer targets of fuzz/, built with clang, the fuzzer's coverage
# and AddressSanitizer and UndefinedBehaviorSanitizer.
fuzz-build: deps
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DOGB_FUZZ=ON -DOGB_BUILD_TESTS=OFF -DOGB_BUILD_BENCH=OFF $(CMAKE_OPTS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

# Runs each fuzz target for FUZZ_SECONDS on its committed seeds (read only)
# and the inputs of earlier runs (in $(FUZZ_DIR)/corpus), JOBS targets at a
# time (each one process on one core). A crash stops the run and leaves its
# input in $(FUZZ_DIR)/artifacts. The targets are those fuzz/CMakeLists.txt
# declares (it writes their names to fuzz/targets.txt).
fuzz: fuzz-build
	@$(MAKE) --no-print-directory --output-sync=target -j $(JOBS) \
	  $(addprefix fuzz-run-,$(shell cat $(FUZZ_DIR)/fuzz/targets.txt))

fuzz-run-%:
	@mkdir -p $(FUZZ_DIR)/corpus/$* $(FUZZ_DIR)/artifacts
	@echo "fuzz: $* for $(FUZZ_SECONDS) s"
	@$(FUZZ_DIR)/fuzz/$* -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=$(CURDIR)/$(FUZZ_DIR)/artifacts/$*- \
	  $(FUZZ_DIR)/corpus/$* fuzz/corpus/$* 2>$(FUZZ_DIR)/$*.log \
	  || { tail -n 60 $(FUZZ_DIR)/$*.log; exit 1; }
	@grep -E '^stat::number_of_executed_units|^Done' $(FUZZ_DIR)/$*.log || true

bench: build
	@for b in $$(find $(BUILD_DIR)/bench -name '*_bench' -type f -perm -u+x | sort); do "$$b" || exit 1; done

# Applies .clang-format to every tracked .cc/.h file.
format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

# Fails (and names the places) when any tracked .cc/.h file is not formatted.
format-check:
	$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)

clean:
	rm -rf build
