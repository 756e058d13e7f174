# The warnings every layer is built with, per compiler.
if(MSVC)
  set(TAVRI_WARNING_FLAGS /W4 /wd4100 /permissive- /utf-8 /Zc:__cplusplus)
else()
  set(TAVRI_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter)
endif()

# tavri_link_folder(<source dir> <link>): <link> shows <source dir>.
function(tavri_link_folder dir link)
  if(NOT CMAKE_HOST_WIN32)  # (the host makes the link: a cross build from Linux links too)
    file(CREATE_LINK ${dir} ${link} SYMBOLIC)
    return()
  endif()
  if(IS_DIRECTORY ${link} AND NOT EXISTS ${link}/.tavri-copy)
    return()  # a junction from an earlier configure
  endif()
  if(NOT IS_DIRECTORY ${link})
    file(TO_NATIVE_PATH "${link}" native_link)
    file(TO_NATIVE_PATH "${dir}" native_dir)
    execute_process(COMMAND cmd /c mklink /J "${native_link}" "${native_dir}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      return()
    endif()
  endif()
  file(COPY ${dir}/ DESTINATION ${link} FILES_MATCHING PATTERN "*.h" PATTERN "*.inc")
  file(TOUCH ${link}/.tavri-copy)
endfunction()

# tavri_add_layer(<target> FOLDERS <folder>... [RECURSE] [EXTRA_SOURCES <file>...])
#
# Builds the static library <target> from the .cpp files of the given
# folders under src/tavri/ (with RECURSE, of their sub-folders too).
#
# Headers are included as "tavri/<folder>/x.h". So that a layer can include
# only its own headers and those of the layers it links, each layer gets its
# own include root, build/include/<target>/tavri/, holding a link to each of
# its folders; the source tree itself is never an include directory. On
# Windows, where a symbolic link needs administrator rights or developer
# mode, the folder is a directory junction instead (mklink /J, no rights
# needed); where even that fails, a copy of the headers refreshed at every
# configure.
function(tavri_add_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RECURSE" "" "FOLDERS;EXTRA_SOURCES")
  set(include_root ${CMAKE_CURRENT_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${include_root}/tavri)
  set(sources "")
  foreach(folder IN LISTS arg_FOLDERS)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/src/tavri/${folder})
    tavri_link_folder(${dir} ${include_root}/tavri/${folder})
    if(arg_RECURSE)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    else()
      file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    endif()
    list(APPEND sources ${found})
  endforeach()
  add_library(${target} STATIC ${sources} ${arg_EXTRA_SOURCES})
  target_include_directories(${target} PUBLIC ${include_root})
  target_compile_options(${target} PRIVATE ${TAVRI_WARNING_FLAGS})
endfunction()
