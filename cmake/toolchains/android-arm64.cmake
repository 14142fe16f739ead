# Android arm64-v8a through the NDK's own toolchain file. The NDK is not bundled:
# point ANDROID_NDK (environment or cache) at an installed NDK r23 or newer.
if(NOT ANDROID_NDK)
  set(ANDROID_NDK "$ENV{ANDROID_NDK}")
endif()
if(NOT ANDROID_NDK OR NOT EXISTS "${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
  message(FATAL_ERROR
    "The android-arm64 preset needs the Android NDK: set ANDROID_NDK to the NDK's folder "
    "(the one holding build/cmake/android.toolchain.cmake).")
endif()
set(ANDROID_ABI arm64-v8a CACHE STRING "")
set(ANDROID_PLATFORM android-24 CACHE STRING "")
set(ANDROID_STL c++_shared CACHE STRING "")
include("${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
