# tavri_add_layer(<target> FOLDERS <folder>... [RECURSE] [EXTRA_SOURCES <file>...])
#
# Builds the static library <target> from the .cpp files of the given
# folders under src/tavri/ (with RECURSE, of their sub-folders too).
#
# Headers are included as "tavri/<folder>/x.h". So that a layer can include
# only its own headers and those of the layers it links, each layer gets its
# own include root, build/include/<target>/tavri/, holding a link to each of
# its folders; the source tree itself is never an include directory.
function(tavri_add_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RECURSE" "" "FOLDERS;EXTRA_SOURCES")
  set(include_root ${CMAKE_CURRENT_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${include_root}/tavri)
  set(sources "")
  foreach(folder IN LISTS arg_FOLDERS)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/src/tavri/${folder})
    file(CREATE_LINK ${dir} ${include_root}/tavri/${folder} SYMBOLIC)
    if(arg_RECURSE)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    else()
      file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    endif()
    list(APPEND sources ${found})
  endforeach()
  add_library(${target} STATIC ${sources} ${arg_EXTRA_SOURCES})
  target_include_directories(${target} PUBLIC ${include_root})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()
