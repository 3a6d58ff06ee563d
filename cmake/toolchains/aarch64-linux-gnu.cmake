# Cross build for 64-bit ARM Linux (Debian multiarch), with the test
# binaries run under user-mode qemu.
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# Libraries come from the arm64 multiarch packages in /usr/lib/aarch64-linux-gnu,
# found through CMAKE_LIBRARY_ARCHITECTURE. Do not add -L /usr/aarch64-linux-gnu
# nor set QEMU_LD_PREFIX: either pulls in the cross toolchain's older dynamic
# loader against the newer multiarch libc, and the process spins forever.
# binfmt_misc may not be mounted, so qemu is named as the emulator explicitly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# pkg-config would otherwise describe the host's amd64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
