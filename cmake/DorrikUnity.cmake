# Unity builds: the sources of a target are compiled in batches, each batch
# one translation unit that includes up to DORRIK_UNITY_BATCH files of one
# folder. Most of a file's compile time goes to parsing the same standard,
# Boost.JSON and GoogleTest headers again; a batch parses them once. A cold
# build takes about a third of the CPU time it takes file by file, which
# keeps `make test` within its 30 minutes on two cores.
#
# A batch holds files of one folder, in name order, so that a file added in
# one folder seldom moves the files of another into new company. Folders
# with only one or two files of a target are the exception: each batch
# costs some five CPU seconds of header parsing before its first line, so
# such folders share the batches of the target's pool, in name order.
#
# The files of a batch share one translation unit: two of them may not
# define the same name at file scope, in an anonymous namespace or as a
# static function alike; in a pool this holds for files of different
# folders too. Give such a helper a distinct name, or build the file on its
# own: list it in DORRIK_UNITY_SOLO below. Tests inside namespace dorrik
# write GoogleTest's namespace as ::testing, as dorrik::testing exists.
# Configure with -DDORRIK_UNITY_BUILD=OFF to build file by file.

option(DORRIK_UNITY_BUILD "Compile the sources of each folder in batches" ON)
set(DORRIK_UNITY_BATCH 8 CACHE STRING "Most files in one unity batch")
set(DORRIK_UNITY_POOL_BELOW 3 CACHE STRING "Folders with fewer files share the batches of their target's small folders")

# Files built on their own, each because it defines a file-local name that
# another file of its folder (or of its pool) defines too (paths from the
# top folder). Add a file here, or give it SKIP_UNITY_BUILD_INCLUSION, when
# its batch fails with a redefinition.
set(DORRIK_UNITY_SOLO
  brackwin/internal/brackwinwaf/transaction_read_test.cpp
  brackwin/internal/brackwinwaf/transaction_test.cpp
  brackwin/internal/collections/map.cpp
  brackwin/internal/injection/xss.cpp
  brackwin/internal/operators/literal_prefilter_test.cpp
  brackwin/internal/operators/operators_test.cpp
  brackwin/internal/seclang/rule_parser_test.cpp
  commands/latency_commands_test.cpp
  commands/merge_commands_test.cpp
  commands/rest_service_test.cpp
  core/http/gzip_test.cpp
  core/http/server.cpp
  core/json/skip.cpp
  core/log/remote_hook.cpp
  core/log/text.cpp
  core/stats/stats_periodic_test.cpp
  detection/waf/re2_rx_test.cpp
  identity/bua/jwt_kid.cpp
  identity/session/session_data_handler_test.cpp
  identity/session/session_key_resolution.cpp
  identity/session/session_key_resolution_test.cpp
  identity/smartengine/response_size_check.cpp
  identity/smartengine/smart_engine_policy_test.cpp
  intake/nginx/nginx_downstream_handler.cpp
  intake/softwareag/softwareag_apigw_handler.cpp
  intake/syslog/fortinet_syslog_handler_test.cpp
  intake/syslog/fortiweb_cef_handler_test.cpp
  intake/syslog/leef_handler.cpp
  intake/syslog/leef_handler_test.cpp
  personaldata/metadata/metadata_values_test.cpp
  personaldata/metadata/redaction_test.cpp
  personaldata/metadata/token_parse_test.cpp
  personaldata/metadata/user_info_test.cpp
  pipeline/entry/pipeline_concurrency_test.cpp
  pipeline/filters/bypass_filter_test.cpp
  pipeline/logfilter/logging_egress_filter.cpp
  pipeline/logfilter/logging_egress_filter_test.cpp
  pipeline/transaction/transaction_table.cpp
  pipeline/upload/encode.cpp
  record/normalize/test_rewrite.cpp
  record/xmlmap/xml_from_json.cpp
)

# Targets built file by file: the generated protobuf and gRPC code.
set(DORRIK_UNITY_SKIP_TARGETS intake_proto)

function(_dorrik_unity_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  if(target IN_LIST DORRIK_UNITY_SKIP_TARGETS)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batched "")
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(cpp|cc)$" OR src MATCHES "\\.pb\\.cc$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${source_dir}/${src}")
    endif()
    get_source_file_property(skip "${src}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      continue()
    endif()
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    if(rel IN_LIST DORRIK_UNITY_SOLO)
      continue()
    endif()
    list(APPEND batched "${src}")
  endforeach()
  list(SORT batched)
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  # Files per folder: a folder with fewer than DORRIK_UNITY_POOL_BELOW files
  # in this target has its files batched with those of the target's other
  # small folders (its pool), in name order.
  foreach(src IN LISTS batched)
    get_filename_component(dir "${src}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "${dir}" key)
    if(NOT DEFINED files_${key})
      set(files_${key} 0)
    endif()
    math(EXPR files_${key} "${files_${key}} + 1")
  endforeach()
  foreach(src IN LISTS batched)
    get_filename_component(dir "${src}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "${dir}" key)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
    if(files_${key} LESS DORRIK_UNITY_POOL_BELOW)
      set(key pool)
      set(rel "${target}_pool")
    endif()
    if(NOT DEFINED n_${key})
      set(n_${key} 0)
    endif()
    math(EXPR chunk "${n_${key}} / ${DORRIK_UNITY_BATCH}")
    math(EXPR n_${key} "${n_${key}} + 1")
    string(MAKE_C_IDENTIFIER "${rel}_${chunk}" group)
    set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${group}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # In a batch GCC takes the included files for headers and warns that a
  # type of one of them has internal linkage; that is what a .cpp file means.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

function(_dorrik_unity_directory dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    _dorrik_unity_target(${t})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _dorrik_unity_directory("${sub}")
  endforeach()
endfunction()

# dorrik_unity_builds(): batch every target defined so far; called once,
# at the end of the top-level CMakeLists.txt.
function(dorrik_unity_builds)
  if(DORRIK_UNITY_BUILD)
    _dorrik_unity_directory("${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
