# Cross-building for arm64 (aarch64) on a Debian build machine: Debian's cross
# compiler, and the arm64 libraries installed beside the native ones
# (multiarch, /usr/lib/aarch64-linux-gnu). `scripts/install-deps arm64`
# installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# What the build runs (test discovery, the tests, the test drivers) runs under
# the user-mode emulator, named here so that nothing depends on the build
# machine registering a handler for arm64 programs. The arm64 C library's
# loader is installed at its usual place, so the emulator needs no prefix.
find_program(QUILLVAULT_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLVAULT_QEMU_AARCH64})

# pkg-config reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
