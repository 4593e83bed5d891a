# The README's commands. `make demo` and `make test` install what is
# missing, build, and run.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DFLIC_WERROR=ON
endif

.PHONY: all deps build test test-asan demo bench compare fuzz clean windows test-windows

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@MAKEFLAGS=--no-print-directory cmake --build $(BUILD) -j$(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DFLIC_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: build
	@bash bench/load_bench.sh $(BUILD)

# flic against ffmpeg, Pillow and cat: one table of medians, ratios and peak
# memory (RUNS=5 runs of each command).
compare: build
	@bash bench/compare.sh $(BUILD)

# A bounded libFuzzer run (clang, ASan, UBSan) from the corpus, the sample
# files and the dictionary; FUZZ_RUNS inputs from a fixed seed, so that a
# run is repeatable.
FUZZ_RUNS ?= 30000
fuzz:
	@bash scripts/install-deps.sh --fuzz
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DFLIC_LIBFUZZER=ON -DFLIC_SANITIZE=ON \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@MAKEFLAGS=--no-print-directory cmake --build build-fuzz --target fuzz_filter -j$(JOBS)
	@mkdir -p build-fuzz/corpus
	@cp fuzz/corpus/* build-fuzz/corpus/
	@cp ../shared/samples/*.fli build-fuzz/corpus/ 2>/dev/null || true
	@build-fuzz/bin/fuzz_filter -seed=1 -runs=$(FUZZ_RUNS) -max_len=65536 -timeout=10 \
		-rss_limit_mb=4096 -dict=fuzz/flic.dict -print_final_stats=1 build-fuzz/corpus

clean:
	rm -rf build build-asan build-fuzz build-windows

# The filter as a 32-bit Windows DLL (build-windows/bin/flicfilter.dll, with
# ombrel.dll and flic.exe), and the suite run under Wine.
WINDOWS_BUILD ?= build-windows
WINDOWS_ENV = WINEPREFIX=$(CURDIR)/$(WINDOWS_BUILD)/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

windows:
	@sh scripts/install-windows-deps.sh --compiler
	@cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@MAKEFLAGS=--no-print-directory cmake --build $(WINDOWS_BUILD) -j$(JOBS)

test-windows:
	@sh scripts/install-windows-deps.sh
	@$(MAKE) --no-print-directory windows
	@cmake -DOBJDUMP=i686-w64-mingw32-objdump -DDLL=$(WINDOWS_BUILD)/bin/flicfilter.dll \
		-P cmake/check-exports.cmake
	@$(WINDOWS_ENV) ctest --test-dir $(WINDOWS_BUILD) --output-on-failure
