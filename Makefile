# Short words for people; CMake presets do the work.
JOBS ?= $(shell nproc)

.PHONY: all setup build host release firmware test run flash clean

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

run: build
	@scripts/run-board.sh

flash: setup firmware
	@command -v lm4flash >/dev/null || scripts/setup.sh lm4flash
	lm4flash build/tm4c123/qlrt-firmware.bin

clean:
	rm -rf build
