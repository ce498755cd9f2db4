#!/usr/bin/env bash
# Cross-builds the project for 64-bit Windows into build-windows/ (or $ZK_WINDOWS_BUILD_DIR):
# the plug-in and the window library as DLLs, zkhost.exe, zkpublish.exe, unrar.exe and the test
# programs, which run under wine (scripts/test-windows.sh).
#
# 1. Installs Debian's mingw-w64 cross compiler (GCC, POSIX threads) and wine.
# 2. Fetches the dependencies' Debian source packages (a deb-src entry for the release is added
#    when there is none) and cross-builds them once into a cache outside the clone,
#    $ZK_WINDOWS_CACHE (default ~/.cache/zkupdate-windows) / <hash of this script and of
#    cmake/mingw-w64.cmake>: a change of either builds them again. zlib, libpng, expat,
#    wxWidgets (src/msw), libcurl (with Windows' own TLS, Schannel), libsodium, libarchive,
#    libdeflate, zstd, nlohmann-json, GoogleTest.
# 3. Configures and builds the project with cmake/mingw-w64.cmake.
#
# ZK_JOBS=N caps the parallel jobs (default: all cores). ZK_WINDOWS_DEPS_ONLY=1 stops after 2.
# Extra arguments go to the project's cmake. docs/internals/windows.md has the details.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${ZK_JOBS:-$(nproc)}"
build="${ZK_WINDOWS_BUILD_DIR:-$root/build-windows}"
host=x86_64-w64-mingw32
# The dependencies are built by this script with the toolchain file: both make the key.
key="$(cat "$root/scripts/build-windows.sh" "$root/cmake/mingw-w64.cmake" | sha256sum | cut -c1-16)"
cache="${ZK_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zkupdate-windows}/$key"
prefix="$cache/prefix"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

install_packages() {
    local packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev
                    cmake ninja-build pkg-config make autoconf automake libtool xvfb xauth nginx-light)
    local missing=()
    for p in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# apt-get source needs a deb-src entry; one like the deb entry of the release is added if none.
ensure_deb_src() {
    if grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return 0
    fi
    local codename
    codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    echo "Adding a deb-src entry for $codename"
    $sudo tee /etc/apt/sources.list.d/zkupdate-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    $sudo apt-get update -qq
}

# The unpacked source directory of a Debian source package, fetched once.
source_of() {
    local package="$1" dir
    dir="$(find "$cache/src" -maxdepth 1 -mindepth 1 -type d -name "$package-*" | head -1)"
    if [ -z "$dir" ]; then
        (cd "$cache/src" && apt-get source -qq "$package" >/dev/null 2>&1) ||
            (cd "$cache/src" && apt-get source -q "$package")
        dir="$(find "$cache/src" -maxdepth 1 -mindepth 1 -type d -name "$package-*" | head -1)"
    fi
    [ -n "$dir" ] || { echo "apt-get source $package gave no source directory" >&2; exit 1; }
    echo "$dir"
}

cross_env=(CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-gcc-ar-posix"
           RANLIB="$host-gcc-ranlib-posix" RC="$host-windres" WINDRES="$host-windres"
           STRIP="$host-strip" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
           CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib")

cmake_dep() {
    local name="$1" src="$2"
    shift 2
    env -u CPPFLAGS -u LDFLAGS cmake -S "$src" -B "$cache/build/$name" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DZK_WINDOWS_PREFIX="$prefix" \
        -DCMAKE_CROSSCOMPILING_EMULATOR= -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$cache/log/$name.log" &&
        cmake --build "$cache/build/$name" -j "$jobs" >>"$cache/log/$name.log" &&
        cmake --install "$cache/build/$name" >>"$cache/log/$name.log"
}

step() {
    local name="$1" start=$SECONDS
    shift
    if [ -f "$cache/done/$name" ]; then return 0; fi
    echo "--- $name"
    "$@" || { echo "building $name failed; its log: $cache/log/$name.log" >&2; exit 1; }
    touch "$cache/done/$name"
    echo "--- $name: $((SECONDS - start)) s"
}

dep_zlib() {
    local src
    src="$(source_of zlib)"
    # Debian's source has no win32/ makefile: a static library, linked into each DLL that uses it.
    (cd "$src" && env CHOST=$host CC="$host-gcc-posix" AR="$host-gcc-ar-posix" \
        RANLIB="$host-gcc-ranlib-posix" ./configure --static --prefix="$prefix" \
        >"$cache/log/zlib.log" && make -j "$jobs" install >>"$cache/log/zlib.log")
}

dep_libpng() {
    cmake_dep libpng "$(source_of libpng1.6)" -DPNG_SHARED=ON -DPNG_STATIC=OFF -DPNG_TESTS=OFF \
        -DPNG_EXECUTABLES=OFF
}

dep_expat() {
    local src
    src="$(source_of expat)/expat"
    # Debian's patches test "XML_DTD == 1", which the CMake build's header defines empty.
    sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$src/expat_config.h.cmake"
    cmake_dep expat "$src" -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_TOOLS=OFF \
        -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=ON
}

dep_libdeflate() {
    local src
    src="$(source_of libdeflate)"
    # Its Makefile builds libdeflate.dll and libdeflatestatic.lib for mingw; the static library
    # goes under the name the linker looks for (-ldeflate).
    make -C "$src" -j "$jobs" "${cross_env[@]}" PREFIX="$prefix" \
        PROG_SUFFIX=.exe install >"$cache/log/libdeflate.log" &&
        cp "$prefix/lib/libdeflatestatic.lib" "$prefix/lib/libdeflate.a" &&
        rm -f "$prefix/lib/libdeflate.dll"
}

dep_libsodium() {
    local src
    src="$(source_of libsodium)"
    mkdir -p "$cache/build/libsodium"
    # Debian's source has no generated configure script.
    [ -x "$src/configure" ] || (cd "$src" && autoreconf -fi >"$cache/log/libsodium.log" 2>&1)
    (cd "$cache/build/libsodium" &&
        env "${cross_env[@]}" "$src/configure" --host=$host --prefix="$prefix" --disable-static \
            --enable-shared >>"$cache/log/libsodium.log" &&
        make -j "$jobs" install >>"$cache/log/libsodium.log")
}

dep_libarchive() {
    cmake_dep libarchive "$(source_of libarchive)" -DENABLE_TEST=OFF -DENABLE_TAR=OFF \
        -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_OPENSSL=OFF -DENABLE_LIBXML2=OFF \
        -DENABLE_EXPAT=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF \
        -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF \
        -DENABLE_XATTR=OFF -DENABLE_CNG=OFF -DENABLE_NETTLE=OFF -DENABLE_MBEDTLS=OFF \
        -DENABLE_ZLIB=ON -DZLIB_ROOT="$prefix" -DENABLE_WERROR=OFF
}

dep_curl() {
    cmake_dep curl "$(source_of curl)" -DBUILD_SHARED_LIBS=ON -DCURL_USE_SCHANNEL=ON \
        -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF \
        -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
        -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF
}

dep_zstd() {
    cmake_dep zstd "$(source_of libzstd)/build/cmake" -DZSTD_BUILD_PROGRAMS=OFF \
        -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=ON -DZSTD_BUILD_STATIC=OFF \
        -DZSTD_MULTITHREAD_SUPPORT=ON
}

dep_nlohmann_json() {
    cmake_dep nlohmann_json "$(source_of nlohmann-json3)" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

dep_googletest() {
    cmake_dep googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
        -Dgtest_force_shared_crt=ON
}

dep_wxwidgets() {
    local src
    src="$(source_of wxwidgets3.2)"
    mkdir -p "$cache/build/wxwidgets"
    # The Windows port (src/msw) as DLLs; zlib, libpng and expat are the ones above (Debian's
    # source has none bundled); what the project does not use is left out.
    (cd "$cache/build/wxwidgets" &&
        env "${cross_env[@]}" "$src/configure" --host=$host --build="$(gcc -dumpmachine)" \
            --prefix="$prefix" --with-msw --enable-shared --enable-unicode --disable-debug_info \
            --with-zlib=sys --with-libpng=sys --with-expat=sys --without-libjpeg \
            --without-libtiff --without-liblzma --without-libcurl --without-opengl \
            --disable-webview --disable-mediactrl --disable-stc --disable-richtext \
            --disable-propgrid --disable-ribbon --disable-aui --without-regex \
            >"$cache/log/wxwidgets.log" 2>&1 &&
        make -j "$jobs" >>"$cache/log/wxwidgets.log" 2>&1 &&
        make install >>"$cache/log/wxwidgets.log" 2>&1)
}

build_dependencies() {
    mkdir -p "$cache/src" "$cache/build" "$cache/log" "$cache/done" "$prefix"
    if [ -f "$cache/done/all" ]; then return 0; fi
    ensure_deb_src
    local start=$SECONDS
    echo "Building the Windows dependencies into $cache ($jobs jobs)"
    step zlib dep_zlib
    step libpng dep_libpng
    step expat dep_expat
    step libdeflate dep_libdeflate
    step libsodium dep_libsodium
    step libarchive dep_libarchive
    step curl dep_curl
    step zstd dep_zstd
    step nlohmann_json dep_nlohmann_json
    step googletest dep_googletest
    step wxwidgets dep_wxwidgets
    touch "$cache/done/all"
    echo "Windows dependencies built in $((SECONDS - start)) s"
}

install_packages
build_dependencies
[ "${ZK_WINDOWS_DEPS_ONLY:-0}" = 1 ] && exit 0

# The wine prefix the build lists the test programs' tests in is made first, so that making it
# does not count against the time CMake gives that listing.
mkdir -p "$build"
ZK_WINDOWS_BUILD_DIR="$build" ZK_WINDOWS_PREFIX="$prefix" "$root/scripts/wine-run.sh" cmd /c exit 0 \
    >/dev/null 2>&1 || true

generator=()
if [ ! -f "$build/CMakeCache.txt" ]; then generator=(-G Ninja); fi
env ZK_WINDOWS_PREFIX="$prefix" cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DZK_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" -DZK_WERROR=ON -DZK_BUILD_BENCHMARKS=OFF \
    -DwxWidgets_CONFIG_EXECUTABLE="$prefix/bin/wx-config" "$@"
cmake --build "$build" -j "$jobs"
