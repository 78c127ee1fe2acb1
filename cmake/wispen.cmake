# Build-speed settings shared by every package.
#
# Precompiled headers: one precompiled header of the standard headers nearly
# every file reaches through lib/errors and lib/sys, and fmt, built once by a
# stub target and reused by every other target (WISPEN_PCH_LIBS: library and
# program sources; WISPEN_PCH also test sources, with GoogleTest added). Only
# third-party headers that most files include anyway belong in these lists:
# the precompiled header is read as a system header, so our own headers stay
# out of it to keep their warnings.
#
# Library and program sources start from it by default with GCC: they are
# what a first `make run` compiles. Measured over the 204 units the three
# programs link, from scratch side by side at one load (about 20) with
# ccache off, each build on five cores of its own: 1,106.9 CPU-s without,
# 952.1 s with them (14.0 % less; the three precompiled headers below take
# 11.9 s together). Loading the 73 MB file costs each unit 2-3 CPU-s, half of
# it page faults, against 3-5 s to parse the headers: light units gain most
# (the event library's first batch 27.3 against 23.7 s), the heaviest
# template units (the dashboard) lose up to 2 s. The programs' code is the
# same size within 0.8 % (the hook handler 4,580,566 bytes of text without,
# 4,595,696 with). Test batches gained 3 %, so test
# sources keep parsing the headers themselves.
#
# A precompiled header carries the optimisation level it was built at into
# every unit that loads it: cold libraries that loaded the -O2 one compiled
# their code at -O2 (a session-importer batch grew from 667 to 849 KB of
# code, the program by 3.5 MB). So the header is built once per kind of
# library that uses it: hot or cold, and with or without run-time type data
# (a source compiled with -fno-rtti, the command tree, cannot use one built
# with it: GCC rejects it with -Winvalid-pch, an error with -Werror). A source
# file with its own -fno-rtti (lib/http's listener) skips the header.
#
# GCC writes a different precompiled file on every build, even of the same
# header in the same folder, so ccache misses every source that uses it in
# each new build folder or clone (in one build folder the file stays and
# ccache hits).
#
# Test sources compile at -O0: they run once per build, and optimising them
# costs far more compile time than it saves at run time, since nearly all of a
# test's run time is spent in the libraries it calls. Measured on a cold build
# of the whole tree: at -O1 the test batches took 1,829 CPU-s and their links
# 118 s, at -O0 1,408 s and 86 s (batches 24-34 % less each), and the whole
# test run took the same CPU time. Libraries and executables keep the build
# type's level, so the tests exercise the code that ships.
#
# GCC 12 reports out-of-bounds and overflow warnings from inlined
# standard-library code that do not hold (std::string(view) + "text", the
# short-string buffer of a std::string); they show up once sources start from
# the precompiled header, at -O1 in test sources and at -O2 in library sources
# (the compression, crypto and redaction units among them). In test sources
# and in every source that starts from the precompiled header these
# flow-based warnings stay warnings rather than errors.
#
# -O0 for test sources is the default (-DWISPEN_TEST_OPT= gives them the
# build type's level).
set(WISPEN_TEST_OPT -O0 CACHE STRING "Optimisation flag for test sources (empty: the build type's)")
# These are GCC's flow warnings; Clang has neither the warnings nor the
# false reports, and refuses an unknown warning option under -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(WISPEN_TEST_WARNINGS
    -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread
    -Wno-error=restrict -Wno-error=maybe-uninitialized -Wno-error=dangling-pointer
    -Wno-error=use-after-free -Wno-error=stringop-truncation -Wno-error=uninitialized
    -Wno-error=free-nonheap-object -Wno-error=nonnull
    -Wno-error=mismatched-new-delete)
else()
  set(WISPEN_TEST_WARNINGS)
endif()

set(WISPEN_PCH_HEADERS
  <algorithm> <array> <cerrno> <chrono> <cstddef> <cstdint> <cstdlib> <cstring>
  <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
  <string> <string_view> <tuple> <unordered_map> <utility> <vector>
  <fmt/format.h>)
set(WISPEN_PCH_TEST_HEADERS ${WISPEN_PCH_HEADERS}
  <gtest/gtest.h>)

# fmt's core.h compiles its own code at -Og in a unit built without
# optimisation: `#pragma GCC push_options` and `optimize("Og")`, undone by
# `pop_options` at its end. The pragma defines __OPTIMIZE__, and the pop takes
# it away again when the header is read as text, but GCC 12 keeps it in a
# precompiled header: every unit that loads one built without optimisation
# then sees __OPTIMIZE__ while it compiles at -O0, and headers that choose by
# it go wrong (the x86 intrinsic headers switch _mm_alignr_epi8 and its kin
# to inline functions whose immediate argument is no constant at -O0, which
# GCC rejects). Such a header and every unit that loads it define
# FMT_GCC_PRAGMA empty: fmt then issues none of the three pragmas (it uses the
# macro for nothing else), and GCC accepts the header only with the same
# definition in the unit. Optimised builds are left as they are: there fmt
# does not switch levels.
#
# wispen_pch_options(out extra...): the options a precompiled header built at
# the build type's flags followed by `extra`, and the units that load it,
# add.
function(wispen_pch_options out)
  set(${out} PARENT_SCOPE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  list(APPEND flags ${ARGN})
  set(level -O0)
  foreach(f IN LISTS flags)
    if(f MATCHES "^-O")
      set(level "${f}")
    endif()
  endforeach()
  if(level STREQUAL "-O0")
    set(${out} "-DFMT_GCC_PRAGMA(arg)=" PARENT_SCOPE)
  endif()
endfunction()

if(WISPEN_PCH)
  add_library(w_pch_test STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_stub.cc)
  target_include_directories(w_pch_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(w_pch_test PRIVATE fmt::fmt GTest::gtest)
  if(WISPEN_TEST_OPT)
    target_compile_options(w_pch_test PRIVATE ${WISPEN_TEST_OPT} ${WISPEN_TEST_WARNINGS})
  endif()
  wispen_pch_options(WISPEN_PCH_TEST_OPTIONS ${WISPEN_TEST_OPT})
  target_compile_options(w_pch_test PRIVATE ${WISPEN_PCH_TEST_OPTIONS})
  target_precompile_headers(w_pch_test PRIVATE
    ${WISPEN_PCH_TEST_HEADERS})
endif()

# wispen_use_pch(target [TEST]): the target's C++ sources start from the shared
# precompiled header (the test one with TEST). A library's or program's choice
# of header waits for wispen_pch_libraries(), once its flags are all set.
function(wispen_use_pch target)
  cmake_parse_arguments(U "TEST" "" "" ${ARGN})
  if(U_TEST)
    if(WISPEN_PCH)
      target_precompile_headers(${target} REUSE_FROM w_pch_test)
      target_compile_options(${target} PRIVATE ${WISPEN_PCH_TEST_OPTIONS})
    endif()
  elseif(WISPEN_PCH OR WISPEN_PCH_LIBS)
    set_property(GLOBAL APPEND PROPERTY WISPEN_PCH_TARGETS ${target})
  endif()
endfunction()

# wispen_pch_libraries(): called once all packages are declared, after
# wispen_cold_libraries(); every target wispen_use_pch named reuses the
# precompiled header built with its own optimisation level (a cold library's
# or a hot one's) and run-time type setting, and keeps GCC's false flow
# warnings as warnings. Each header is built on first need, by a stub target.
function(wispen_pch_libraries)
  get_property(targets GLOBAL PROPERTY WISPEN_PCH_TARGETS)
  get_property(cold GLOBAL PROPERTY WISPEN_COLD_LIBRARIES)
  foreach(t IN LISTS targets)
    set(kind hot)
    if(t IN_LIST cold)
      set(kind cold)
    endif()
    get_target_property(options ${t} COMPILE_OPTIONS)
    if(options AND "-fno-rtti" IN_LIST options)
      string(APPEND kind _nortti)
    endif()
    set(variant w_pch_${kind})
    set(extra)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
    if(kind MATCHES "^cold" AND type STREQUAL "RELWITHDEBINFO")
      set(extra ${WISPEN_COLD_FLAGS})
    endif()
    wispen_pch_options(pch_options ${extra})
    if(NOT TARGET ${variant})
      add_library(${variant} STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_stub.cc)
      target_include_directories(${variant} PRIVATE ${CMAKE_SOURCE_DIR})
      target_link_libraries(${variant} PRIVATE fmt::fmt)
      if(kind MATCHES "^cold")
        set(flags ${WISPEN_COLD_FLAGS} ${WISPEN_TEST_WARNINGS})
        target_compile_options(${variant} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${flags}>")
      endif()
      if(kind MATCHES "_nortti$")
        target_compile_options(${variant} PRIVATE -fno-rtti)
      endif()
      target_compile_options(${variant} PRIVATE ${pch_options})
      target_precompile_headers(${variant} PRIVATE ${WISPEN_PCH_HEADERS})
    endif()
    target_precompile_headers(${t} REUSE_FROM ${variant})
    target_compile_options(${t} PRIVATE ${pch_options})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${t} PRIVATE -Wno-error=array-bounds -Wno-error=stringop-overflow)
    endif()
  endforeach()
endfunction()

# WISPEN_UNITY: a target's sources compile in batches of WISPEN_UNITY_BATCH
# files, one translation unit each (CMake's unity build), so the project
# headers (and, for tests, the GoogleTest machinery) they share are parsed, and
# the templates they share are instantiated, once per batch rather than once
# per file. Test programs batch whenever WISPEN_UNITY is on; library sources
# batch too with WISPEN_UNITY_LIBS (on by default): their time goes mostly to
# the shared headers: a batch of eight `cmd/` files took 24 CPU-s against 58.5 s
# for the files alone, and a cold build's library units 1,776 CPU-s against
# about 3,950 s one file per unit (at a load of about 9). A source whose
# file-local names clash with another's in the same batch is kept apart with
# wispen_unity_skip(files...) in its folder (scripts/unity-clashes BUILD_DIR
# lists such names). -DWISPEN_UNITY=OFF compiles every file on its own, which
# also checks that each one includes what it uses.
option(WISPEN_UNITY "Compile sources in unity batches" ON)
set(WISPEN_UNITY_BATCH 8 CACHE STRING "Sources per unity translation unit")
option(WISPEN_UNITY_LIBS "Compile library sources in batches too" ON)

# wispen_unity(target): the target's sources compile in batches.
function(wispen_unity target)
  if(WISPEN_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${WISPEN_UNITY_BATCH})
  endif()
endfunction()

# Test programs compile in batches of WISPEN_TEST_UNITY_BATCH files rather
# than WISPEN_UNITY_BATCH: at -O0 a test batch is mostly GoogleTest and the
# headers its files share, read and instantiated once per batch. Over the
# test batches of a cold build a batch took about 3.5 CPU-s plus 1 s per
# file, whatever its size up to eight.
set(WISPEN_TEST_UNITY_BATCH 16 CACHE STRING
  "Sources per unity batch of test programs (empty: WISPEN_UNITY_BATCH)")

# wispen_test_flags(target): compile flags of a test executable.
function(wispen_test_flags target)
  if(WISPEN_TEST_OPT)
    target_compile_options(${target} PRIVATE ${WISPEN_TEST_OPT} ${WISPEN_TEST_WARNINGS})
  endif()
  wispen_use_pch(${target} TEST)
  wispen_unity(${target})
  if(WISPEN_UNITY AND WISPEN_TEST_UNITY_BATCH)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${WISPEN_TEST_UNITY_BATCH})
  endif()
endfunction()

# wispen_unity_skip(files...): these sources of the current folder compile on
# their own even in a unity build. The property is set in the top folder too,
# where a runtime role's library (wispen_runtime_role) is declared.
function(wispen_unity_skip)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Shared test programs: the packages below a folder of
# WISPEN_SHARED_TEST_FOLDERS (each a path from the top of the tree) put
# their tests into one program, `w_<name>_test`, named as a package of the
# folder would be (pkg/morvellanobserve: w_morvellanobserve_test,
# internal/endpoint/harness: w_endpoint_harness_test), rather than one
# program each; a package that says TEST_PROGRAM
# <name> joins `w_<name>_test` wherever it is (the runtime roles but the
# session importers join `w_runtimes_test`). A folder split into many small
# packages (the event library's concept packages, the runtime log's parts)
# keeps its tests' unity batches full and links one program, where one
# program per package would
# parse GoogleTest and the shared headers once per package and link each.
# Such a program is declared by wispen_shared_test_programs() once all
# packages are added, in the top folder, so a third-party target its tests
# link (TEST_EXTERNAL) must be found there too; its tests run in the top
# folder, are labelled with its name, and read their fixtures from
# WISPEN_SOURCE_DIR "/<their folder>/testdata" (WISPEN_TESTDATA_DIR would
# name one folder for all of them, so it is not defined). A compile
# definition of a shared program's tests names whose it is, as they are
# given to every source of the program.
set(WISPEN_SHARED_TEST_FOLDERS pkg/morvellanobserve internal/runtimelog lib/sys
  internal/endpoint/harness internal/endpoint/diagnostics)

# The shared test program's folder that `dir` is in, or empty, in `out`.
function(wispen_shared_test_program_of dir out)
  set(${out} "" PARENT_SCOPE)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  foreach(folder IN LISTS WISPEN_SHARED_TEST_FOLDERS)
    if(rel STREQUAL folder OR rel MATCHES "^${folder}/")
      set(${out} ${folder} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# A package's tests join the shared program of `folder`.
function(wispen_join_test_program folder target tests test_deps external)
  string(MAKE_C_IDENTIFIER "${folder}" key)
  set_property(GLOBAL APPEND PROPERTY WISPEN_SHARED_TEST_FOLDERS_USED ${folder})
  foreach(f IN LISTS tests)
    get_filename_component(f ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY WISPEN_SHARED_TESTS_${key}_TESTS ${f})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY WISPEN_SHARED_TESTS_${key}_LINKS ${target} ${test_deps}
    ${external})
endfunction()

# Compile definitions and targets built first (a program its tests run) of
# the shared test program `folder`.
function(wispen_shared_test_program_needs folder definitions needs)
  string(MAKE_C_IDENTIFIER "${folder}" key)
  set_property(GLOBAL APPEND PROPERTY WISPEN_SHARED_TESTS_${key}_DEFINITIONS ${definitions})
  set_property(GLOBAL APPEND PROPERTY WISPEN_SHARED_TESTS_${key}_NEEDS ${needs})
endfunction()

# wispen_shared_test_programs(): declares each shared test program from what
# its packages gathered. The top-level CMakeLists.txt calls it after adding
# every folder.
function(wispen_shared_test_programs)
  get_property(folders GLOBAL PROPERTY WISPEN_SHARED_TEST_FOLDERS_USED)
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    string(REGEX REPLACE "^(internal|pkg|lib|runtimes)/" "" name ${folder})
    string(REPLACE "/" "_" name ${name})
    set(program w_${name}_test)
    get_property(tests GLOBAL PROPERTY WISPEN_SHARED_TESTS_${key}_TESTS)
    get_property(links GLOBAL PROPERTY WISPEN_SHARED_TESTS_${key}_LINKS)
    list(REMOVE_DUPLICATES links)
    add_executable(${program} ${tests})
    target_link_libraries(${program} PRIVATE ${links}
      w_testutil GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    wispen_test_flags(${program})
    get_property(definitions GLOBAL PROPERTY WISPEN_SHARED_TESTS_${key}_DEFINITIONS)
    get_property(needs GLOBAL PROPERTY WISPEN_SHARED_TESTS_${key}_NEEDS)
    list(REMOVE_DUPLICATES definitions)
    list(REMOVE_DUPLICATES needs)
    target_compile_definitions(${program} PRIVATE ${definitions}
      WISPEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      WISPEN_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(needs)
      add_dependencies(${program} ${needs})
    endif()
    gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      PROPERTIES LABELS ${name})
  endforeach()
endfunction()

# wispen_package(NAME n SRCS ... DEPS ... [EXTERNAL ...] [TESTS ...] [TEST_DEPS ...])
#
# Declares one folder as the static library `w_<n>`. DEPS name our own
# packages by their short names; EXTERNAL lists third-party link targets.
# TESTS are the folder's *_test.cc files, built into one executable
# `w_<n>_test` and registered with CTest per test case.
function(wispen_package)
  cmake_parse_arguments(P "" "NAME;TEST_PROGRAM" "SRCS;DEPS;EXTERNAL;TESTS;TEST_DEPS;TEST_EXTERNAL"
    ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "wispen_package needs NAME")
  endif()
  set(target w_${P_NAME})
  set(deps)
  foreach(d IN LISTS P_DEPS)
    list(APPEND deps w_${d})
  endforeach()
  if(P_SRCS)
    add_library(${target} STATIC ${P_SRCS})
    set_property(GLOBAL APPEND PROPERTY WISPEN_LIBRARIES ${target})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${deps} ${P_EXTERNAL} fmt::fmt)
    wispen_use_pch(${target})
    if(WISPEN_UNITY_LIBS AND WISPEN_UNITY)
      wispen_unity(${target})
      # GCC warns of a class with linkage whose members use a type of the
      # anonymous namespace (a pimpl's Impl, say) unless the class is in the
      # file being compiled, which in a batch is the batch file.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${deps} ${P_EXTERNAL} fmt::fmt)
  endif()
  if(P_TESTS)
    set(test_deps)
    foreach(d IN LISTS P_TEST_DEPS)
      list(APPEND test_deps w_${d})
    endforeach()
    set(program ${P_TEST_PROGRAM})
    if(NOT program)
      wispen_shared_test_program_of(${CMAKE_CURRENT_SOURCE_DIR} program)
    endif()
    if(program)
      wispen_join_test_program(${program} ${target} "${P_TESTS}" "${test_deps}"
        "${P_TEST_EXTERNAL}")
      return()
    endif()
    add_executable(${target}_test ${P_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${test_deps} ${P_TEST_EXTERNAL}
      w_testutil GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    wispen_test_flags(${target}_test)
    target_compile_definitions(${target}_test PRIVATE
      WISPEN_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      WISPEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      WISPEN_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES LABELS ${P_NAME})
  endif()
endfunction()

# A runtime's role folder (runtimes/<folder>/install/, discover/, install/mcp/,
# install/otel/) is not a package of its own: its sources join one library per
# role across all runtimes, `w_runtimes_<role>` (the role path with `_` for
# `/`: w_runtimes_install, w_runtimes_discover, w_runtimes_install_mcp,
# w_runtimes_install_otel), as every runtime's hook mapping joins
# w_hookhandler_dispatch. One library per role keeps a cold build's steps
# to one per role rather than one per runtime and role, and lets its unity
# batches span runtimes; the roles' tests (but the session importers') share
# one program, w_runtimes_test, whose batches span roles too.
#
# The session importers (runtimes/<folder>/store/) are one role too,
# `w_runtimes_store`, and so are the store's sub-folders that talk to a
# vendor's service (devin/store/cloud, cursor/store/usage), which say
# ROLE store to join it rather than a library of their own.
#
# wispen_runtime_role([ROLE role] SRCS ... [DEPS ...] [EXTERNAL ...]
#                     [DEFINITIONS ...] [TESTS ...] [TEST_DEPS ...]
#                     [TEST_EXTERNAL ...] [TEST_DEFINITIONS ...]
#                     [TEST_NEEDS targets...])
#
# Called once in each role folder's CMakeLists.txt. SRCS and TESTS are the
# folder's files; DEPS, EXTERNAL, TEST_DEPS and TEST_EXTERNAL are what its
# files use, as for wispen_package (the role's own library is left out;
# an imported EXTERNAL target must be visible from the top folder, where the
# role's library is declared); a test that reads its folder's testdata/
# names it from WISPEN_SOURCE_DIR, as the test program is shared; DEFINITIONS are
# compile definitions of the role's library (each one's name says whose it
# is), TEST_DEFINITIONS those of its test program, and TEST_NEEDS targets
# built before the test program (a program its tests run). Everything is
# gathered in global properties; wispen_runtime_role_packages() declares the
# libraries once all folders are added. A file-local helper must not share
# its name with another runtime's file of the same role: the batch holds
# both (scripts/unity-clashes). What most folders of a role use is said once,
# in the role's kit (wispen_runtime_role_kit), and joins every folder's lists:
# a folder lists only what it uses beyond its role's kit.
function(wispen_runtime_role)
  cmake_parse_arguments(R "" "ROLE"
    "SRCS;DEPS;EXTERNAL;DEFINITIONS;TESTS;TEST_DEPS;TEST_EXTERNAL;TEST_DEFINITIONS;TEST_NEEDS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/runtimes ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[a-z0-9]+/(.+)$" matched "${rel}")
  if(NOT matched)
    message(FATAL_ERROR "wispen_runtime_role: ${CMAKE_CURRENT_SOURCE_DIR} is not a runtime's role folder")
  endif()
  string(REPLACE "/" "_" role "${CMAKE_MATCH_1}")
  if(R_ROLE)
    if(NOT CMAKE_MATCH_1 MATCHES "^${R_ROLE}/")
      message(FATAL_ERROR "wispen_runtime_role: ${CMAKE_CURRENT_SOURCE_DIR} is not under a ${R_ROLE}/ folder")
    endif()
    set(role ${R_ROLE})
  endif()
  set(own runtimes_${role})
  set_property(GLOBAL APPEND PROPERTY WISPEN_RUNTIME_ROLES ${role})
  foreach(kind SRCS TESTS)
    foreach(f IN LISTS R_${kind})
      get_filename_component(f ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      set_property(GLOBAL APPEND PROPERTY WISPEN_ROLE_${role}_${kind} ${f})
    endforeach()
  endforeach()
  foreach(kind IN LISTS WISPEN_ROLE_KIT_KINDS)
    get_property(kit GLOBAL PROPERTY WISPEN_ROLE_KIT_${role}_${kind})
    list(APPEND R_${kind} ${kit})
  endforeach()
  list(REMOVE_ITEM R_DEPS ${own})
  list(REMOVE_ITEM R_TEST_DEPS ${own})
  foreach(kind DEPS EXTERNAL DEFINITIONS TEST_DEPS TEST_EXTERNAL TEST_DEFINITIONS TEST_NEEDS)
    set_property(GLOBAL APPEND PROPERTY WISPEN_ROLE_${role}_${kind} ${R_${kind}})
  endforeach()
endfunction()

# wispen_runtime_role_kit(ROLE role [DEPS ...] [EXTERNAL ...] [TEST_DEPS ...]
#                         [TEST_EXTERNAL ...] [TEST_DEFINITIONS ...]
#                         [TEST_NEEDS targets...])
#
# A role's kit: what its mechanism implies for every folder of the role (the
# role header's package, the catalogue, the helpers nearly every folder
# uses), added to each folder's lists by wispen_runtime_role. ROLE is the
# role's path below a runtime's folder (install, install/mcp, store). Kits
# are declared once per role, in runtimes/kits.cmake, before any role folder
# is added; scripts/check-layering reads the same file and checks each role
# folder's includes against its kit and its own DEPS.
set(WISPEN_ROLE_KIT_KINDS DEPS EXTERNAL TEST_DEPS TEST_EXTERNAL TEST_DEFINITIONS TEST_NEEDS)
function(wispen_runtime_role_kit)
  cmake_parse_arguments(K "" "ROLE" "${WISPEN_ROLE_KIT_KINDS}" ${ARGN})
  if(NOT K_ROLE OR K_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "wispen_runtime_role_kit: needs ROLE and takes only ${WISPEN_ROLE_KIT_KINDS}")
  endif()
  string(REPLACE "/" "_" role "${K_ROLE}")
  get_property(declared GLOBAL PROPERTY WISPEN_ROLE_KITS)
  get_property(added GLOBAL PROPERTY WISPEN_RUNTIME_ROLES)
  if(role IN_LIST declared)
    message(FATAL_ERROR "wispen_runtime_role_kit: the ${K_ROLE} role's kit is declared twice")
  endif()
  if(role IN_LIST added)
    message(FATAL_ERROR "wispen_runtime_role_kit: a ${K_ROLE} folder was added before its kit")
  endif()
  set_property(GLOBAL APPEND PROPERTY WISPEN_ROLE_KITS ${role})
  foreach(kind IN LISTS WISPEN_ROLE_KIT_KINDS)
    set_property(GLOBAL PROPERTY WISPEN_ROLE_KIT_${role}_${kind} ${K_${kind}})
  endforeach()
endfunction()

# wispen_runtime_role_packages(): declares each role's library from what the
# role folders gathered; the session importers' tests form
# w_runtimes_store_test, the other roles' tests join w_runtimes_test. The
# top-level CMakeLists.txt calls it after adding every folder.
function(wispen_runtime_role_packages)
  get_property(roles GLOBAL PROPERTY WISPEN_RUNTIME_ROLES)
  list(REMOVE_DUPLICATES roles)
  foreach(role IN LISTS roles)
    foreach(kind SRCS TESTS DEPS EXTERNAL DEFINITIONS TEST_DEPS TEST_EXTERNAL TEST_DEFINITIONS
                 TEST_NEEDS)
      get_property(${kind} GLOBAL PROPERTY WISPEN_ROLE_${role}_${kind})
      if(NOT kind MATCHES "SRCS|TESTS")
        list(REMOVE_DUPLICATES ${kind})
      endif()
    endforeach()
    # The session importers' tests fill batches of their own; the other
    # roles' tests share one program.
    set(program)
    if(NOT role STREQUAL "store")
      set(program TEST_PROGRAM runtimes)
    endif()
    wispen_package(NAME runtimes_${role} SRCS ${SRCS} DEPS ${DEPS} EXTERNAL ${EXTERNAL}
      TESTS ${TESTS} TEST_DEPS ${TEST_DEPS} TEST_EXTERNAL ${TEST_EXTERNAL} ${program})
    if(DEFINITIONS)
      target_compile_definitions(w_runtimes_${role} PRIVATE ${DEFINITIONS})
    endif()
    if(TESTS AND program)
      wispen_shared_test_program_needs(runtimes "${TEST_DEFINITIONS}" "${TEST_NEEDS}")
    elseif(TESTS)
      if(TEST_DEFINITIONS)
        target_compile_definitions(w_runtimes_${role}_test PRIVATE ${TEST_DEFINITIONS})
      endif()
      if(TEST_NEEDS)
        add_dependencies(w_runtimes_${role}_test ${TEST_NEEDS})
      endif()
    endif()
  endforeach()
endfunction()

# Cold libraries: code that runs once per command or once per install
# (command-tree setup, help, installers, discovery, onboarding, cloud and
# service setup, the session importers, the devkit) compiles at
# WISPEN_COLD_FLAGS, which in a RelWithDebInfo build replace the build
# type's -O2 (debug information stays). Everything the hot paths link keeps
# the build type's level: the libraries reachable from WISPEN_HOT_ROOTS (the
# hook handler, the collector, the dashboard's reads, history, the token
# report, with lib/json, lib/regex, redaction and the runtime log writer
# among them) and WISPEN_HOT_LIBRARIES are never cold. Measured on the 42
# batches of the command tree, the installers, discovery, lifecycle, service,
# onboarding and cloud setup, each compiled at both levels side by side:
# 445.5 CPU-s at -O2, 355.9 at -O1 (20 % less); 200 starts of `wispen
# version` took the same time either way. -Og, which is -O1 without
# dead-store elimination, scalar replacement, points-to analysis,
# if-conversion and the called-once inliner, took
# another 15-25 % off cold batches (alternating, CPU-s at -O1 against
# -Og: an install batch 10.9 against 8.4, command batches 14.3 against 11.6
# and 19.1 against 15.6, lifecycle 10.0 against 7.8, a session importer 14.3
# against 11.4). -DWISPEN_COLD_FLAGS= builds every
# library at the build type's level. GCC's flow warnings report
# uninitialised reads through std::optional at -O1 that do not hold, so cold
# libraries keep them as warnings, as test sources do.
set(WISPEN_COLD_FLAGS "-Og" CACHE STRING
  "Compile flags of libraries the hot paths do not link, in RelWithDebInfo builds (empty: the build type's)")
# Cold libraries also compile in batches of WISPEN_COLD_UNITY_BATCH files
# rather than WISPEN_UNITY_BATCH (RelWithDebInfo builds): at -Og most of a
# cold batch is reading and instantiating the headers its files share, so
# fewer, larger batches do that less often. The 130 cold units the three
# programs link, compiled from scratch in alternating runs, took 717 and 708
# CPU-s in batches of 8, 627 and 555 in batches of 16 (101 units) and 678
# and 517 in batches of 32 (89 units). The hot libraries stay at 8: their
# 93 units took 689 and 716 CPU-s at 8 against 755 and 752 at 16, as -O2
# spends more on a larger unit than the shared headers save.
set(WISPEN_COLD_UNITY_BATCH 16 CACHE STRING
  "Sources per unity batch of cold libraries in RelWithDebInfo builds (empty: WISPEN_UNITY_BATCH)")
# A hot unit also pays, at -O2, for every template and inline special member
# it uses, built again in each unit that uses it. The weak (COMDAT) symbols
# of the programs' objects show which: `nm -C -S --defined-only` over the
# objects `ninja -t inputs` lists for the three programs, summing size times
# (copies - 1) per symbol. Of 1.16 MB of such copies in the hot objects, the
# largest were the event's skim decoder (186 KB, whole in both the scan's and
# the token report's unit), json::Value's destructor and copy (129 KB, in 41
# units) and the event's moves, copies and destructor (117 KB, in 20). The
# skim is instantiated once (pkg/morvellanobserve/event/event_skim.cc, a file of its
# own so that the hook handler and the collector do not link it) and the
# others are defined out of line once; 626 KB of copies are left, nearly all
# of them the standard library's, and the hot objects' code shrank by 1.0 MB.
# Alternating runs, CPU-s: the scan's unit 31.5/31.7/31.9 before, 16.7/14.4/
# 13.3 after, the token report's 35.9/39.4/41.5 before, 19.8-25.2 after, the
# skim's own file 15-19; 14 other hot and cold units holding events and values
# 265.6/281.0/279.0 before, 289.2/261.4/250.5 after (the first pair at a load
# that rose from 10 to 35 during the second run).
set(WISPEN_HOT_ROOTS wispen-hooks wispen-otelcol w_endpoint_dashboard
  w_endpoint_history w_tokens)
# Hot too, without what they link: the dashboard's server (it links the
# commands its pages start, which stay cold), the trace browser, the runtime
# log's scans and the MCP server's answers.
set(WISPEN_HOT_LIBRARIES w_endpoint_dashboard_server w_endpoint_traceview
  w_runtimelog_logscan w_runtimelog_loggroup w_mcpserver)
# Cold although the hot roots link them: what they run, they run once per
# command. The rule store (the scan loads and plans the active rules through
# it once, then matches every event with the rule engine, which stays hot)
# and the lens store (listing, reading and installing lens files for the
# dashboard). What they link is still walked, so their dependencies stay as
# hot as before. Their units took 16.1 and 5.3 CPU-s at -O2, 9.6 and 2.7 at
# -Og; a scan of an empty log, which loads and plans the baseline rules, took
# 73 and 68 ms before, 64 and 68 ms after (40 runs each, alternating).
set(WISPEN_COLD_IN_HOT_CLOSURE w_morvellanobserve_rulestore w_lensstore)

# What `target` links directly: its own link libraries (an interface
# library has none) and those it passes on to what links it.
function(wispen_target_links target out)
  set(links)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND links ${direct})
    endif()
  endif()
  get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
  if(iface)
    list(APPEND links ${iface})
  endif()
  set(${out} ${links} PARENT_SCOPE)
endfunction()

# wispen_cold_libraries(): called once all packages are declared; gives every
# package library outside the hot roots' link closure WISPEN_COLD_FLAGS.
function(wispen_cold_libraries)
  if(NOT WISPEN_COLD_FLAGS)
    return()
  endif()
  set(hot ${WISPEN_HOT_LIBRARIES})
  set(walked)
  set(todo ${WISPEN_HOT_ROOTS})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST hot OR t IN_LIST walked)
      continue()
    endif()
    list(APPEND walked ${t})
    if(NOT t IN_LIST WISPEN_COLD_IN_HOT_CLOSURE)
      list(APPEND hot ${t})
    endif()
    wispen_target_links(${t} deps)
    foreach(d IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
      if(TARGET ${d})
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(flags ${WISPEN_COLD_FLAGS} ${WISPEN_TEST_WARNINGS})
  get_property(libraries GLOBAL PROPERTY WISPEN_LIBRARIES)
  foreach(lib IN LISTS libraries)
    if(NOT lib IN_LIST hot)
      target_compile_options(${lib} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${flags}>")
      if(WISPEN_COLD_UNITY_BATCH AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
        set_target_properties(${lib} PROPERTIES UNITY_BUILD_BATCH_SIZE ${WISPEN_COLD_UNITY_BATCH})
      endif()
      set_property(GLOBAL APPEND PROPERTY WISPEN_COLD_LIBRARIES ${lib})
    endif()
  endforeach()
endfunction()

# A role's table (runtimes/tables/): what each runtime does in one role the
# shared layers dispatch on, one entry per line of runtimes/runtimes.def,
# defined in the runtimes' own role folders and assembled in one source.
#
# wispen_role_table(NAME role SRCS ... DEPS ... USED_BY ...)
#
# Declares the object library `w_runtimes_table_<role>` from SRCS (the table's
# source), linking DEPS (the libraries holding the rows, and the role
# header's). The mechanism that walks the table (USED_BY: the packages whose
# sources call its accessor) depends on the role header alone; every program
# whose link closure holds one of them links the table's object, added once
# all targets are declared (wispen_link_role_tables), so no mechanism names
# the rows' libraries and none of them is linked where no program asks. An
# object is always linked whole, so its rows are never dropped from an archive.
function(wispen_role_table)
  cmake_parse_arguments(T "" "NAME" "SRCS;DEPS;USED_BY" ${ARGN})
  set(target w_runtimes_table_${T_NAME})
  add_library(${target} OBJECT ${T_SRCS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  set(deps)
  foreach(d IN LISTS T_DEPS)
    list(APPEND deps w_${d})
  endforeach()
  target_link_libraries(${target} PUBLIC ${deps} fmt::fmt)
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  foreach(u IN LISTS T_USED_BY)
    set_property(GLOBAL APPEND PROPERTY WISPEN_ROLE_TABLE_USERS "w_${u}=${target}")
  endforeach()
endfunction()

# The link closure of `target` (its libraries and theirs) in `out`.
function(wispen_link_closure target out)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    wispen_target_links(${t} links)
    list(APPEND todo ${links})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# All targets declared in `dir` and below, in `out`.
function(wispen_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    wispen_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# wispen_link_role_tables(): every executable whose link closure holds a
# table's user links that table, and then the tables its rows' libraries
# use in turn. Deferred to the end of the top folder.
function(wispen_link_role_tables)
  get_property(pairs GLOBAL PROPERTY WISPEN_ROLE_TABLE_USERS)
  wispen_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    set(linked)
    set(again TRUE)
    while(again)
      set(again FALSE)
      wispen_link_closure(${t} closure)
      foreach(pair IN LISTS pairs)
        string(REPLACE "=" ";" pair "${pair}")
        list(GET pair 0 user)
        list(GET pair 1 table)
        if(user IN_LIST closure AND NOT table IN_LIST linked)
          target_link_libraries(${t} PRIVATE ${table})
          list(APPEND linked ${table})
          set(again TRUE)
        endif()
      endforeach()
    endwhile()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL wispen_link_role_tables)

# The runtime roles' kits, before the role folders that use them are added.
include(${CMAKE_SOURCE_DIR}/runtimes/kits.cmake)
# The layer check over small trees: a role folder reaches what its kit and
# its own DEPS name, and a kit is held to the rules a folder's DEPS are.
add_test(NAME layering_check_reads_role_kits
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-layering-test)
