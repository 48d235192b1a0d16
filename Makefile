# Thin wrapper over CMake presets. `make test` is what CI runs.
PREFIX ?= /usr/local
DESTDIR ?=
PYTHON ?= /usr/bin/python3
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60

.PHONY: all deps deps-program program build build-asan test test-release test-asan fuzz demo \
	install package package-check format clean

all: build

# Everything that building, testing, packaging and fuzzing need.
deps:
	./scripts/install-deps all

# Only what building the program and running the demo need.
deps-program:
	./scripts/install-deps program

# The program alone in build/ (the program preset: the release build without
# the tests and benchmarks). A later `make build` or `make test` configures the
# same tree with them again.
program: deps-program
	cmake --preset program
	cmake --build --preset program -j $(JOBS)

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test-release: build
	ctest --preset release -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

test: test-release test-asan

# Builds the libFuzzer harnesses (clang) and runs each for FUZZ_SECONDS.
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

demo: program
	$(PYTHON) scripts/demo

# What an installation holds: the program and its man page, not the tests.
BUILD_INSTALLED = cmake --build build -j $(JOBS) --target quillvault quillvault_doc

# PREFIX (default /usr/local) is where it goes; DESTDIR stages it elsewhere.
install: deps-program
	cmake --preset program
	$(BUILD_INSTALLED)
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# build/quillvault_<version>_<arch>.deb, with its timestamps clamped to the last
# commit's time so that two builds of one commit give the same bytes (the umask
# fixes the modes that the archive's member headers take from its files).
# Configured with the tests (the release preset): package-check runs the
# package's test from the same tree.
package: deps
	cmake --preset release
	$(BUILD_INSTALLED)
	cd build && umask 022 && \
	  SOURCE_DATE_EPOCH="$${SOURCE_DATE_EPOCH:-$$(git log -1 --format=%ct)}" cpack -G DEB

# The package's own test: contents, control fields, lintian, the unpacked program.
package-check: package
	ctest --preset package

# Formats C++ sources only: CMake, Python and other files are never run through a formatter.
format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build build-debug build-asan build-fuzz
