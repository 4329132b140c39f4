#!/bin/bash
# Compiles every source of the three programs with clang in syntax-only mode, against the same
# mingw-w64 headers and C++ library the build uses: a second compiler, with its own reading of
# the standard, over code only gcc builds. Fails on any error; prints warnings.
set -u
root="$(cd "$(dirname "$0")/.." && pwd)"
cxx="${CLANGXX:-clang++}"
command -v "$cxx" >/dev/null || { echo "clang-check: $cxx not found" >&2; exit 2; }
gccver="$(ls /usr/lib/gcc/x86_64-w64-mingw32/ | grep posix | sort -V | tail -1)"
[ -n "$gccver" ] || { echo "clang-check: no mingw-w64 gcc (posix) found" >&2; exit 2; }
flags=(--target=x86_64-w64-windows-gnu -std=c++20 -fsyntax-only -Wall -Wextra
       -Wno-missing-field-initializers -Wno-cast-function-type
       # mingw-w64's QITAB has an int offset filled from a DWORD: its own header's narrowing.
       -Wno-c++11-narrowing
       -I"$root/src" -I"$root/src/nse" -I"$root/src/companion" -I"$root/src/companion/s3"
       -isystem "/usr/lib/gcc/x86_64-w64-mingw32/$gccver/include/c++"
       -isystem "/usr/lib/gcc/x86_64-w64-mingw32/$gccver/include/c++/x86_64-w64-mingw32"
       -DUNICODE -D_UNICODE -DWINVER=0x0A00 -D_WIN32_WINNT=0x0A00)
failed=0
checked=0
while IFS= read -r file; do
    checked=$((checked + 1))
    if ! out="$("$cxx" "${flags[@]}" "$file" 2>&1)"; then
        failed=$((failed + 1))
        printf '%s\n' "$out"
    elif [ -n "$out" ]; then
        printf '%s\n' "$out"
    fi
done < <(find "$root/src" -name '*.cpp' | sort)
echo "clang-check: $checked files, $failed with errors"
[ "$failed" -eq 0 ]
