# The README's commands. `make demo` and `make test` install what is
# missing, build, and run.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DFLIC_WERROR=ON
endif

.PHONY: all deps build test test-asan test-clang demo bench bench-memory compare fuzz clean windows test-windows install

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@MAKEFLAGS=--no-print-directory cmake --build $(BUILD) -j$(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The build installed under PREFIX (DESTDIR, when set, in front of it).
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DFLIC_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# The whole suite built with clang instead of GCC (build-clang), whose
# warnings are errors in CI too: the two compilers differ in what they warn
# about and in the order they evaluate a call's arguments.
test-clang:
	@bash scripts/install-deps.sh --clang
	@CC=clang CXX=clang++ $(MAKE) --no-print-directory test BUILD=build-clang

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: build
	@bash bench/load_bench.sh $(BUILD)
	@bash bench/save_bench.sh $(BUILD)
	@bash bench/prepare_bench.sh $(BUILD)

# Peak memory and CPU time of build and append of large images and of 1080p
# frames, against ffmpeg's palettegen + paletteuse.
bench-memory: build
	@bash bench/memory.sh $(BUILD)

# flic against ffmpeg, Pillow and cat: one table of medians, ratios and peak
# memory (RUNS=5 runs of each command).
compare: build
	@bash bench/compare.sh $(BUILD)

# libFuzzer runs (clang, ASan, UBSan) of every target in fuzz/, from the
# committed corpus, the fixture builder's seeds, the sample files and the
# dictionary. `make fuzz`: a fixed number of inputs a target (FUZZ_RUNS, or
# FUZZ_RUNS_<target>) from a fixed seed and a fresh copy of the corpus, so
# that a run is repeatable. `make fuzz-long`:
# FUZZ_SECONDS a target, all targets at once (FUZZ_WORKERS processes each,
# sharing its corpus), each target in a corpus of its own under
# build-fuzz/long that grows from run to run. A failure: an input (up
# to 64 KiB) that crashes, fails a target's check, runs over 1 s, asks for
# 1 GiB or more in one allocation, or grows the process beyond
# FUZZ_RSS_MB (ASan's shadow memory and quarantine included).
FUZZ_TARGETS ?= fuzz_read fuzz_stamp fuzz_delete fuzz_edit fuzz_save
# Inputs a target in `make fuzz`: reading runs far slower than the others.
FUZZ_RUNS_fuzz_read ?= 10000
FUZZ_RUNS_fuzz_stamp ?= 100000
FUZZ_RUNS_fuzz_delete ?= 30000
FUZZ_RUNS_fuzz_edit ?= 20000
FUZZ_RUNS_fuzz_save ?= 3000
FUZZ_RUNS_DEFAULT ?= 20000
FUZZ_SECONDS ?= 600
FUZZ_WORKERS ?= 1
FUZZ_RSS_MB ?= 2560
FUZZ_FLAGS = -max_len=65536 -timeout=1 -malloc_limit_mb=1024 -rss_limit_mb=$(FUZZ_RSS_MB) \
	-dict=fuzz/flic.dict -print_final_stats=1
FUZZ_SEEDS = build-fuzz/fuzz/seeds

.PHONY: fuzz-build fuzz-long
SHELL := /bin/bash
fuzz-build:
	@bash scripts/install-deps.sh --fuzz
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DFLIC_LIBFUZZER=ON -DFLIC_SANITIZE=ON \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@MAKEFLAGS=--no-print-directory cmake --build build-fuzz --target fuzz_targets -j$(JOBS)
	@build-fuzz/bin/flic-fuzz-seeds $(FUZZ_SEEDS)
	@mkdir -p $(FUZZ_SEEDS)/samples
	@cp ../shared/samples/*.fli ../shared/samples/bad/*.fli $(FUZZ_SEEDS)/samples/ 2>/dev/null || true

fuzz: $(addprefix fuzz-run-,$(FUZZ_TARGETS))

fuzz-run-%: fuzz-build
	@rm -rf build-fuzz/corpus/$* && mkdir -p build-fuzz/corpus/$*
	@echo "== $*: $(or $(FUZZ_RUNS),$(FUZZ_RUNS_$*),$(FUZZ_RUNS_DEFAULT)) inputs"
	@build-fuzz/bin/$* -seed=1 -runs=$(or $(FUZZ_RUNS),$(FUZZ_RUNS_$*),$(FUZZ_RUNS_DEFAULT)) \
		$(FUZZ_FLAGS) -artifact_prefix=build-fuzz/corpus/$*- build-fuzz/corpus/$* \
		fuzz/corpus $(FUZZ_SEEDS) 2>&1 | grep -v -E "^#[0-9]+ +(NEW|REDUCE|pulse)"; \
		exit $${PIPESTATUS[0]}

fuzz-long: fuzz-build
	@pids=; for t in $(FUZZ_TARGETS); do mkdir -p build-fuzz/long/$$t; \
		for w in $$(seq 1 $(FUZZ_WORKERS)); do \
			build-fuzz/bin/$$t -seed=$$w -max_total_time=$(FUZZ_SECONDS) $(FUZZ_FLAGS) \
				-artifact_prefix=build-fuzz/long/$$t- build-fuzz/long/$$t \
				fuzz/corpus $(FUZZ_SEEDS) > build-fuzz/long/$$t.$$w.log 2>&1 & \
			pids="$$pids $$!"; \
		done; \
	done; status=0; for p in $$pids; do wait $$p || status=1; done; \
	for t in $(FUZZ_TARGETS); do \
		runs=$$(awk '/^stat::number_of_executed_units:/ {s += $$2} END {print s + 0}' build-fuzz/long/$$t.*.log); \
		echo "== $$t: $$runs inputs in $(FUZZ_WORKERS) x $(FUZZ_SECONDS) s"; \
		grep -h -E "^(SUMMARY|artifact_prefix)" build-fuzz/long/$$t.*.log; \
	done; exit $$status

clean:
	rm -rf build build-asan build-clang build-fuzz build-windows

# The filter as a 32-bit Windows DLL (build-windows/bin/flicfilter.dll, with
# ombrel.dll and flic.exe, whose PNG, colour reduction and GIF libraries are
# built into build-windows/deps), and the suite run under Wine.
WINDOWS_BUILD ?= build-windows
WINDOWS_ENV = WINEPREFIX=$(CURDIR)/$(WINDOWS_BUILD)/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

windows:
	@sh scripts/install-windows-deps.sh --compiler --libs $(WINDOWS_BUILD)/deps
	@cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLIC_LINUX_BIN_DIR=$(CURDIR)/$(BUILD)/bin $(CMAKE_FLAGS) >/dev/null
	@MAKEFLAGS=--no-print-directory cmake --build $(WINDOWS_BUILD) -j$(JOBS)

# flic.exe's outputs are compared with the Linux build's.
test-windows: build
	@sh scripts/install-windows-deps.sh
	@$(MAKE) --no-print-directory windows
	@cmake -DOBJDUMP=i686-w64-mingw32-objdump -DDLL=$(WINDOWS_BUILD)/bin/flicfilter.dll \
		-P cmake/check-exports.cmake
	@$(WINDOWS_ENV) ctest --test-dir $(WINDOWS_BUILD) --output-on-failure
