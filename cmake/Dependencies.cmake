# The libraries the build compiles in, found on the system (Debian
# packages, Homebrew, vcpkg, a CMAKE_PREFIX_PATH) or, where one is missing,
# fetched at a pinned version and checked against its SHA-256. Only headers
# are used, except zlib, which is built as a static library; nothing here
# adds a shared library to the module.
#
# TAVRI_FETCH_MISSING=OFF turns fetching off (a missing library is then an
# error, as on an offline machine without the packages).
include(FetchContent)
option(TAVRI_FETCH_MISSING "Fetch pinned sources of libraries not found on the system" ON)

function(tavri_fetch name url sha256)
  if(NOT TAVRI_FETCH_MISSING)
    message(FATAL_ERROR "${name} is missing and TAVRI_FETCH_MISSING is OFF; install it (see README)")
  endif()
  message(STATUS "${name} not found on the system: fetching ${url}")
  FetchContent_Declare(${name} URL ${url} URL_HASH SHA256=${sha256} DOWNLOAD_EXTRACT_TIMESTAMP TRUE)
  FetchContent_GetProperties(${name})
  if(NOT ${name}_POPULATED)
    FetchContent_Populate(${name})
  endif()
  set(${name}_SOURCE_DIR ${${name}_SOURCE_DIR} PARENT_SCOPE)
endfunction()

find_package(nlohmann_json 3.10 QUIET)
if(NOT TARGET nlohmann_json::nlohmann_json)
  tavri_fetch(tavri_nlohmann https://github.com/nlohmann/json/archive/refs/tags/v3.11.3.tar.gz
              0d8ef5af7f9794e3263480193c491549b2ba6cc74bb018906202ada498a79406)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${tavri_nlohmann_SOURCE_DIR}/include)
endif()

find_package(fmt QUIET)
if(NOT TARGET fmt::fmt-header-only)
  tavri_fetch(tavri_fmt https://github.com/fmtlib/fmt/archive/refs/tags/10.2.1.tar.gz
              1250e4cc58bf06ee631567523f48848dc4596133e163f02615c97f78bab6c811)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED GLOBAL)
  target_include_directories(fmt::fmt-header-only INTERFACE ${tavri_fmt_SOURCE_DIR}/include)
  target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)
endif()

# spdlog is used from its headers only (with the fmt above).
find_path(TAVRI_SPDLOG_INCLUDE_DIR spdlog/spdlog.h)
if(NOT TAVRI_SPDLOG_INCLUDE_DIR)
  tavri_fetch(tavri_spdlog https://github.com/gabime/spdlog/archive/refs/tags/v1.13.0.tar.gz
              534f2ee1a4dcbeb22249856edfb2be76a1cf4f708a20b0ac2ed090ee24cfdbc9)
  set(TAVRI_SPDLOG_INCLUDE_DIR ${tavri_spdlog_SOURCE_DIR}/include CACHE PATH "" FORCE)
endif()

# The server alone uses Boost (Asio/Beast), protozero and zlib.
if(NOT TAVRI_BUILD_SERVER)
  return()
endif()

find_package(Boost 1.81 QUIET)
if(NOT TARGET Boost::headers)
  tavri_fetch(tavri_boost https://archives.boost.io/release/1.84.0/source/boost_1_84_0.tar.bz2
              cc4b893acf645c9d4b698e9a0f08ca8846aa5d6c68275c14c3e7949c24109454)
  add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
  target_include_directories(Boost::headers INTERFACE ${tavri_boost_SOURCE_DIR})
endif()

find_path(PROTOZERO_INCLUDE_DIR protozero/pbf_reader.hpp)
if(NOT PROTOZERO_INCLUDE_DIR)
  tavri_fetch(tavri_protozero https://github.com/mapbox/protozero/archive/refs/tags/v1.7.1.tar.gz
              27e0017d5b3ba06d646a3ec6391d5ccc8500db821be480aefd2e4ddc3de5ff99)
  set(PROTOZERO_INCLUDE_DIR ${tavri_protozero_SOURCE_DIR}/include CACHE PATH "" FORCE)
endif()

# zlib, linked statically: the system's static archive where there is one,
# else built from source.
find_path(ZLIB_INCLUDE_DIR zlib.h)
find_library(TAVRI_ZLIB_STATIC NAMES libz.a zlibstatic zlibstatic.lib zs)
if(NOT ZLIB_INCLUDE_DIR OR NOT TAVRI_ZLIB_STATIC)
  tavri_fetch(tavri_zlib https://github.com/madler/zlib/releases/download/v1.3.1/zlib-1.3.1.tar.gz
              9a93b2b7dfdac77ceba5a558a580e74667dd6fede4585b91eefb60f03b72df23)
  set(zlib_sources adler32.c compress.c crc32.c deflate.c gzclose.c gzlib.c gzread.c gzwrite.c inflate.c
      infback.c inftrees.c inffast.c trees.c uncompr.c zutil.c)
  list(TRANSFORM zlib_sources PREPEND ${tavri_zlib_SOURCE_DIR}/)
  enable_language(C)
  add_library(tavri_zlib STATIC ${zlib_sources})
  set_target_properties(tavri_zlib PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
  target_include_directories(tavri_zlib PUBLIC ${tavri_zlib_SOURCE_DIR})
  set(ZLIB_INCLUDE_DIR ${tavri_zlib_SOURCE_DIR} CACHE PATH "" FORCE)
  set(TAVRI_ZLIB_STATIC tavri_zlib CACHE STRING "" FORCE)
endif()
