# vendrel_batch_sources(<target> <base folder> <batch size>): compiles the
# target's *_test.cpp files, and the files of its support/ folder, in
# batches, each batch one generated file that
# includes a few of them, so the headers they share and the templates they
# instantiate (GoogleTest, GoogleMock, QCoro) are compiled once per batch
# instead of once per file. A batch holds files of one folder only, so a
# name internal to a test file need only differ from those of the other test
# files beside it, and a new file moves only the batches of its folder.
# The batches are made once the folder's CMakeLists.txt has been read, so
# a set_property(SOURCE ...) anywhere in it counts: a file with compile
# definitions, options or include folders of its own keeps its own object,
# as do one marked SKIP_UNITY_BUILD_INCLUSION, one that declares a class for
# moc and one left alone in its batch.
#
# The batch files name their sources relative to <base folder>, which must be
# on the target's include path, so they read the same in every checkout and
# build folder and a compiler cache serves them from any of them. The order
# of the sources (and so of the tests) stays as it was. A batch size of 1 or
# less compiles every file on its own.
function(vendrel_batch_sources target base_dir batch_size)
  cmake_language(EVAL CODE "
    cmake_language(DEFER CALL _vendrel_batch_sources_now [[${target}]] [[${base_dir}]] [[${batch_size}]])")
endfunction()

# Writes the batch collected so far (a macro: it works on the caller's
# variables).
macro(_vendrel_write_batch)
  if(batch_count EQUAL 1)
    set_source_files_properties(${batch_sources} PROPERTIES HEADER_FILE_ONLY OFF)
  else()
    # Named after the folder and numbered within it.
    file(RELATIVE_PATH batch_name ${base_dir} ${batch_folder_of})
    string(REGEX REPLACE "[^A-Za-z0-9]+" "_" batch_name "${batch_name}")
    if(batch_name STREQUAL "")
      set(batch_name "top")
    endif()
    if(NOT batch_name STREQUAL last_batch_name)
      set(batch_index 0)
      set(last_batch_name ${batch_name})
    endif()
    set(batch_file ${batch_folder}/${batch_name}_${batch_index}.cpp)
    # Written only when it changes, so a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${batch_file} CONTENT "${batch}" @ONLY)
    # The included files are not the file compiled, so GCC would take a
    # template over a type of their anonymous namespace for one of a header.
    set_source_files_properties(${batch_file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    list(APPEND kept ${batch_file})
    math(EXPR batch_index "${batch_index} + 1")
  endif()
  set(batch)
  set(batch_sources)
  set(batch_count 0)
endmacro()

function(_vendrel_batch_sources_now target base_dir batch_size)
  if(batch_size LESS_EQUAL 1)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(batch_folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches)
  set(kept)
  set(batch)
  set(batch_sources)
  set(batch_count 0)
  set(batch_index 0)
  set(batch_folder_of)
  set(last_batch_name)
  # The loop runs once past the last source (an empty name) to close the
  # last batch.
  foreach(source IN LISTS sources ITEMS "")
    set(batchable FALSE)
    set(source_folder)
    if(source MATCHES "(_test|/support/[^/]+)\\.cpp$")
      get_filename_component(source_path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      get_filename_component(source_folder ${source_path} DIRECTORY)
      set(batchable TRUE)
      foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                       SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY)
        get_source_file_property(value ${source_path} ${property})
        if(value)
          set(batchable FALSE)
        endif()
      endforeach()
      # A file with a class of its own for moc includes its own moc output.
      file(STRINGS ${source_path} moc_lines REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE" LIMIT_COUNT 1)
      if(moc_lines)
        set(batchable FALSE)
      endif()
    endif()
    # A header listed between two files does not part them.
    if(batch_count GREATER 0 AND (source STREQUAL "" OR NOT source MATCHES "\\.h$") AND
       (NOT batchable OR NOT source_folder STREQUAL batch_folder_of))
      _vendrel_write_batch()
    endif()
    if(batchable)
      set(batch_folder_of ${source_folder})
      file(RELATIVE_PATH relative_path ${base_dir} ${source_path})
      string(APPEND batch "#include \"${relative_path}\"\n")
      math(EXPR batch_count "${batch_count} + 1")
      set_source_files_properties(${source_path} PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND batch_sources ${source_path})
      list(APPEND kept ${source})
    endif()
    if(batch_count GREATER_EQUAL batch_size)
      _vendrel_write_batch()
    endif()
    if(NOT batchable AND NOT source STREQUAL "")
      list(APPEND kept ${source})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()
