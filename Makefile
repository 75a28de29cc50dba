# onguard-bridge: `make test` sets up, builds and runs every test;
# `make build` only builds. BUILD_DIR and JOBS may be overridden.
BUILD_DIR ?= build/release
ASAN_DIR  ?= build/asan
TSAN_DIR  ?= build/tsan
JOBS      ?= $(shell nproc)
CMAKE_GEN := -G Ninja
# ctest's limit per test case; every subprocess test also has its own.
CTEST     := ctest --output-on-failure -j $(JOBS) --timeout 300
# Every tracked C++ file: generated code lives in the build folders only.
FORMAT_FILES = $(shell git ls-files '*.cc' '*.h')
CLANG_FORMAT ?= clang-format

.PHONY: all deps build test test-asan asan test-tsan tsan bench format format-check clean

all: build

deps:
	./scripts/install-deps

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && $(CTEST)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DOGB_SANITIZE=ON -DOGB_BUILD_BENCH=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)

test-asan: asan
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 $(CTEST)

# The same tests under ThreadSanitizer. tests/tsan.supp names the only
# reports left out: races inside libraries that are not built with TSan.
tsan: deps
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DOGB_TSAN=ON -DOGB_BUILD_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS)

test-tsan: tsan
	cd $(TSAN_DIR) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1 history_size=4" $(CTEST)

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
