# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build build-programs build-asan run test test-native test-asan test-frontend test-fuzz bench clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build build -j $(JOBS)

# Only the two programs and what they link: a first `make run` does not wait
# for the tests and benchmarks.
build-programs: configure
	cmake --build build -j $(JOBS) --target kelvra-ai kelvra-ai-core

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKELVRA_SANITIZE=ON -DKELVRA_AUTOMATION=ON -DKELVRA_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

run: build-programs
	scripts/run-main build/bin

test-native: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-frontend: deps
	scripts/test-frontend

test-fuzz: deps
	scripts/run-fuzz

test:
	scripts/run-tests

bench: build
	scripts/run-bench build/bin

clean:
	rm -rf build build-asan build-fuzz build-release build-clang
