# Thin wrapper over CMake presets. `make test` is what CI runs.
PREFIX ?= /usr/local
DESTDIR ?=
PYTHON ?= /usr/bin/python3
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60

# The Debian release of `make package` and `make package-check`: this
# machine's (the default), or debian13, built in build-debian13/ (the debian13
# preset) in a Debian 13 root that scripts/debian-root makes, unless this
# machine runs Debian 13 itself.
NATIVE_DIST := $(shell . /etc/os-release 2>/dev/null && echo "$$ID$$VERSION_ID")
DIST ?= $(NATIVE_DIST)
# The command that runs make in the root of another release (empty: here).
ifeq ($(DIST),$(NATIVE_DIST))
  IN_DIST_ROOT =
else ifeq ($(DIST),debian13)
  IN_DIST_ROOT = ./scripts/debian-root debian13
else
  $(error DIST=$(DIST): packages are built for $(NATIVE_DIST) and debian13)
endif

# The architecture of `make package` and `make package-check`: this machine's
# (the default) or arm64, cross-built in build-arm64/ (the arm64 preset).
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null || echo amd64)
ARCH ?= $(NATIVE_ARCH)
ifeq ($(DIST),debian13)
  ifneq ($(ARCH),$(NATIVE_ARCH))
    $(error ARCH=$(ARCH): the Debian 13 package is built for $(NATIVE_ARCH) only)
  endif
  PACKAGE_DEPS = deps-package
  PACKAGE_PRESET = debian13
  PACKAGE_TEST_PRESET = package-debian13
  PACKAGE_DIR = build-debian13
  PACKAGE_ENV =
else ifeq ($(ARCH),$(NATIVE_ARCH))
  PACKAGE_DEPS = deps-package
  PACKAGE_PRESET = release
  PACKAGE_TEST_PRESET = package
  PACKAGE_DIR = build
  PACKAGE_ENV =
else ifeq ($(ARCH),arm64)
  PACKAGE_DEPS = deps-package-arm64
  PACKAGE_PRESET = arm64
  PACKAGE_TEST_PRESET = package-arm64
  PACKAGE_DIR = build-arm64
  # dpkg-shlibdeps reads the Depends from the arm64 library packages.
  PACKAGE_ENV = DEB_HOST_ARCH=arm64
else
  $(error ARCH=$(ARCH): packages are built for $(NATIVE_ARCH) and arm64)
endif

.PHONY: all deps deps-program deps-release deps-arm64 deps-package deps-package-arm64 program build build-asan test test-release \
	test-asan test-clang test-portable test-arm64 test-debian13 fuzz demo install package \
	package-check format clean

all: build

# Everything that building, testing, packaging and fuzzing need.
deps:
	./scripts/install-deps all

# Only what building the program and running the demo need.
deps-program:
	./scripts/install-deps program

# The release build, its tests and the package, without the benchmarks, the
# clang build and fuzzing (what the Debian 13 targets need).
deps-release:
	./scripts/install-deps release

# Everything, and the arm64 cross build (large: only the arm64 targets ask).
deps-arm64:
	./scripts/install-deps arm64

# The program, its package and the package's check (`make package`,
# `make package-check`): not the desktops, shells and compilers of the other
# tests. The arm64 package's with the cross build.
deps-package:
	./scripts/install-deps package

deps-package-arm64:
	./scripts/install-deps package-arm64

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

# The same tests built by clang 16 (with libstdc++) in build-clang/.
test-clang: deps
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -j $(JOBS)

# The portable build in build-portable/ and its tests: the fallbacks that a
# system without Linux's own calls takes, built and tested here.
test-portable: deps
	cmake --preset portable
	cmake --build --preset portable -j $(JOBS)
	ctest --preset portable -j $(JOBS)

# The arm64 build in build-arm64/, cross-compiled, its unit tests, end-to-end
# tables and fuzz-corpus replays run under qemu-aarch64 (the test service runs
# natively).
test-arm64: deps-arm64
	cmake --preset arm64
	cmake --build --preset arm64 -j $(JOBS)
	ctest --preset arm64 -j $(JOBS)

# The release build and its tests (unit, end-to-end, man page, completions,
# hardening, memory scan, peak memory) in build-debian13/, with Debian 13's
# compiler and libraries: in the Debian 13 root (scripts/debian-root), unless
# this machine runs Debian 13.
test-debian13:
ifeq ($(NATIVE_DIST),debian13)
	./scripts/install-deps release
	cmake --preset debian13
	cmake --build --preset debian13 -j $(JOBS)
	ctest --preset debian13 -j $(JOBS)
else
	./scripts/debian-root debian13 make test-debian13 JOBS=$(JOBS)
endif

# Builds the libFuzzer harnesses (clang) and runs each for FUZZ_SECONDS.
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

demo: program
	$(PYTHON) scripts/demo

# What an installation holds: the programs and their man pages, not the tests.
INSTALLED_TARGETS = quillvault quillvault_doc quillvault-server quillvault_server_doc
BUILD_INSTALLED = cmake --build build -j $(JOBS) --target $(INSTALLED_TARGETS)

# PREFIX (default /usr/local) is where it goes; DESTDIR stages it elsewhere.
install: deps-program
	cmake --preset program
	$(BUILD_INSTALLED)
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# build/quillvault_<version>_<arch>.deb and build/quillvault-server_<version>_<arch>.deb
# (build-arm64/ for ARCH=arm64, build-debian13/ and <version>-1~deb13 for DIST=debian13),
# with its timestamps clamped to the last commit's time so that two builds of
# one commit give the same bytes (the umask fixes the modes that the archive's
# member headers take from its files). Configured with the tests and without
# the benchmarks:
# package-check runs the package's test from the same tree. A package of an
# earlier version is removed first, so that the tree holds one of each.
ifeq ($(IN_DIST_ROOT),)
package: $(PACKAGE_DEPS)
	cmake --preset $(PACKAGE_PRESET) -DQUILLVAULT_BUILD_BENCH=OFF
	cmake --build $(PACKAGE_DIR) -j $(JOBS) --target $(INSTALLED_TARGETS)
	rm -f $(PACKAGE_DIR)/quillvault_*.deb $(PACKAGE_DIR)/quillvault-server_*.deb
	cd $(PACKAGE_DIR) && umask 022 && \
	  SOURCE_DATE_EPOCH="$${SOURCE_DATE_EPOCH:-$$(git log -1 --format=%ct)}" $(PACKAGE_ENV) cpack -G DEB
else
package:
	$(IN_DIST_ROOT) make package DIST=$(DIST) JOBS=$(JOBS)
endif

# The packages' own test: contents, control fields, lintian, the unpacked
# programs. For another release, in its root. Then, for this machine's
# processor, the packages are installed with apt into a fresh root of their
# release, where the installed client runs against the local test service and
# against the installed service (tests/package/install_test.py), from this
# machine (INSTALL_CHECK=no leaves that out: the run in another release's
# root, whose caller installs the packages).
INSTALL_CHECK ?= yes
ifeq ($(IN_DIST_ROOT),)
package-check: package
	ctest --preset $(PACKAGE_TEST_PRESET)
ifeq ($(ARCH)$(INSTALL_CHECK),$(NATIVE_ARCH)yes)
	$(PYTHON) tests/package/install_test.py --release $(DIST) --deb-dir $(PACKAGE_DIR) \
	  --architecture $(ARCH)
endif
else
package-check:
	$(IN_DIST_ROOT) make package-check DIST=$(DIST) JOBS=$(JOBS) INSTALL_CHECK=no
	$(PYTHON) tests/package/install_test.py --release $(DIST) --deb-dir $(PACKAGE_DIR) \
	  --architecture $(ARCH)
endif

# Formats C++ sources only: CMake, Python and other files are never run through a formatter.
format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build build-debug build-asan build-fuzz build-clang build-portable build-arm64 build-debian13
