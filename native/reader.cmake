# The command line's reader (line_scanner, decompress), free of Python so that the
# C++ tests and the module share it.
find_package(simdjson CONFIG QUIET)
if(NOT simdjson_FOUND)
  message(FATAL_ERROR "torvane needs the simdjson library to read JSON lines: install "
                      "Debian's libsimdjson-dev (scripts/deps build does) and build again")
endif()

find_package(ZLIB REQUIRED)
find_package(zstd CONFIG QUIET)
if(NOT zstd_FOUND)
  message(FATAL_ERROR "torvane needs the zstd library to read zstd input: install "
                      "Debian's libzstd-dev (scripts/deps build does) and build again")
endif()

add_library(torvane_reader STATIC ${CMAKE_CURRENT_LIST_DIR}/line_scanner.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/decompress.cpp)
target_link_libraries(torvane_reader PUBLIC torvane_core
                      PRIVATE simdjson::simdjson ZLIB::ZLIB zstd::libzstd_shared torvane_warnings)
set_target_properties(torvane_reader PROPERTIES CXX_VISIBILITY_PRESET hidden
                                                VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(torvane_reader PUBLIC ${CMAKE_CURRENT_LIST_DIR})
