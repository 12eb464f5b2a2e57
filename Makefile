# Short words for people; CMake presets do the work.
JOBS ?= $(shell nproc)

.PHONY: all setup build host release firmware fuzz test guest-test bench run flash debug format format-check tidy clean

all: build

setup:
	@scripts/setup.sh

build: setup host firmware

# The test build (sanitizers) and the optimised programs in build/bin.
host: release
	cmake --preset host
	cmake --build --preset host -j $(JOBS)

release:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

firmware:
	cmake --preset tm4c123
	cmake --build --preset tm4c123 -j $(JOBS)

test: build
	ctest --preset host -j $(JOBS)

# Only the checks in the Linux guest (ctest label guest; part of make test too).
guest-test: build
	ctest --preset host -L guest --output-on-failure

# Benchmarks (not tests): tables to compare across commits.
bench: release firmware
	build/bin/qlrt-can-bench
	build/bin/qlrt-icount --out build/icount.txt
	@cat build/icount.txt
	bench/log_read_speed.py

# Every fuzz target for FUZZ_SECONDS (default 60) each; FUZZ_JOBS at a time.
fuzz: setup
	@scripts/fuzz.sh

run: build
	@scripts/run-board.sh

flash: setup firmware
	@command -v lm4flash >/dev/null || scripts/setup.sh lm4flash
	lm4flash build/tm4c123/qlrt-firmware.bin

# gdb-multiarch on a connected launchpad through OpenOCD (ATTACH=1: no programming, no reset).
debug: setup firmware
	@command -v openocd >/dev/null || scripts/setup.sh openocd
	@command -v gdb-multiarch >/dev/null || scripts/setup.sh gdb-multiarch
	@scripts/debug-board.sh

# The C++ sources in .clang-format's style (format-check: change nothing, name the files that differ).
format: setup
	@scripts/format.sh

format-check: setup
	@scripts/format.sh --check

# clang-tidy with .clang-tidy's checks over the host build's sources; a finding is an error.
tidy: setup
	cmake --preset host >/dev/null
	@JOBS=$(JOBS) scripts/tidy.sh build/host

clean:
	rm -rf build
