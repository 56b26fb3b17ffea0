# Profile-guided and link-time optimisation of the network stack (HALVO_PROFILE_GUIDED).
#
# A request-response round trip runs through some 270 functions of the stack, about 130 KiB of
# code, more than the core's instruction cache holds, so that its time goes as much to fetching
# code (and to the kernel's own code it evicts) as to running it. GCC lays a library out well
# only when it knows which paths are hot; a profile tells it. The build therefore:
#   1. builds the stack's libraries instrumented, with the training program of profile/, in a
#      build folder of its own (<build>/profile-training, configured from this tree with
#      HALVO_PROFILE_PHASE=generate and only those libraries);
#   2. runs the training, which writes the profile into <build>/profile-data;
#   3. compiles the same libraries here with that profile (-fprofile-use), and with their
#      intermediate code kept beside the object code, so that the program and the benchmarks
#      link them with link-time optimisation while the tests link the object code as before.
# The profile is named by each object's path below its build folder (-fprofile-prefix-path), so
# the two folders find each other's files. A change to one of the libraries rebuilds the
# instrumented one, trains again and recompiles the profiled ones; those are compiled without
# ccache, whose entries a new profile would invalidate anyway.

option(HALVO_PROFILE_GUIDED
  "Optimise the network stack with a profile of its training run and link it with LTO" OFF)
set(HALVO_PROFILE_PHASE "" CACHE STRING
  "Set to generate in the instrumented training build (internal)")
set(HALVO_PROFILE_DIR "${CMAKE_BINARY_DIR}/profile-data" CACHE PATH
  "Where the training run writes the profile (internal)")
mark_as_advanced(HALVO_PROFILE_PHASE HALVO_PROFILE_DIR)

# The libraries a round trip, a connection's set-up and a stream run through.
set(HALVO_PROFILED_LIBRARIES core crypto codec address libp2p)

# The training build configures these libraries alone.
if(HALVO_PROFILE_PHASE STREQUAL "generate")
  set(HALVO_PROFILE_TRAINING_BUILD ON)
else()
  set(HALVO_PROFILE_TRAINING_BUILD OFF)
endif()

# Applies the phase's flags to the profiled libraries (after they are defined) and names the
# executables that link them with link-time optimisation.
function(halvo_profile_guided_optimisation)
  cmake_parse_arguments(ARG "" "" "LTO_EXECUTABLES" ${ARGN})
  if(HALVO_PROFILE_TRAINING_BUILD)
    foreach(lib IN LISTS HALVO_PROFILED_LIBRARIES)
      # Atomic counters: the training runs its two swarms on two threads.
      target_compile_options(halvo_${lib} PRIVATE -fprofile-generate -fprofile-update=atomic
        -fprofile-dir=${HALVO_PROFILE_DIR} -fprofile-prefix-path=${CMAKE_BINARY_DIR})
      target_link_options(halvo_${lib} INTERFACE -fprofile-generate)
    endforeach()
    return()
  endif()
  if(NOT HALVO_PROFILE_GUIDED)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "HALVO_PROFILE_GUIDED needs GCC (its profile and LTO flags)")
  endif()

  include(ExternalProject)
  set(training_dir ${CMAKE_BINARY_DIR}/profile-training)
  set(trainer ${training_dir}/profile/halvo_network_training)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  # The same compiler and code generation flags as here: a profile fits only the code it was
  # taken from.
  set(forwarded
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}"
    "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DCMAKE_C_FLAGS_${config}=${CMAKE_C_FLAGS_${config}}"
    "-DCMAKE_CXX_FLAGS_${config}=${CMAKE_CXX_FLAGS_${config}}"
    -DHALVO_WERROR=${HALVO_WERROR}
    -DHALVO_PROFILE_PHASE=generate
    -DHALVO_PROFILE_DIR=${HALVO_PROFILE_DIR}
    -DHALVO_BUILD_TESTS=OFF
    -DHALVO_BUILD_BENCH=OFF)
  ExternalProject_Add(halvo_profile_training_build
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${training_dir}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS ${forwarded}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target halvo_network_training
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${trainer}
    INSTALL_COMMAND ""
    # Its output goes to log files in its stamp folder, and to the terminal when a step fails.
    LOG_CONFIGURE ON
    LOG_BUILD ON
    LOG_OUTPUT_ON_FAILURE ON)

  # Trains again only when the instrumented program changed; old counts are dropped first,
  # since the runtime would add the new ones to them.
  set(stamp ${HALVO_PROFILE_DIR}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${HALVO_PROFILE_DIR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${HALVO_PROFILE_DIR}
    COMMAND ${trainer}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${trainer}
    COMMENT "Training the network stack for its profile"
    VERBATIM)
  add_custom_target(halvo_network_profile DEPENDS ${stamp})

  foreach(lib IN LISTS HALVO_PROFILED_LIBRARIES)
    set(target halvo_${lib})
    # -fprofile-partial-training: code the training never ran is optimised as usual, not for
    # size. A file the training did not link at all has no profile, which is expected. The
    # functions of generated headers (protobuf's) sit at another path in each folder, which GCC
    # takes for changed code; it optimises those few as usual. Nothing else can mismatch: both
    # folders compile the same sources, and a change to them trains again. With the profile
    # GCC 12 inlines more of Asio's coroutine frames and then takes their own operator new and
    # delete for a mismatched pair (the false report the benchmarks silence too); the builds
    # without a profile keep that warning for these files.
    target_compile_options(${target} PRIVATE -fprofile-use -fprofile-partial-training
      -fprofile-dir=${HALVO_PROFILE_DIR} -fprofile-prefix-path=${CMAKE_BINARY_DIR}
      -Wno-missing-profile -Wno-coverage-mismatch -Wno-mismatched-new-delete -ffat-lto-objects)
    set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
    set_property(TARGET ${target} PROPERTY C_COMPILER_LAUNCHER "")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER "")
    # GCC links fat objects with LTO whenever it sees their intermediate code; every executable
    # not named for LTO below (the tests, the tools) links their object code instead.
    target_link_options(${target} INTERFACE
      "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:INTERPROCEDURAL_OPTIMIZATION>>>:-fno-lto>")
    # Only these objects wait for the profile (a file dependency, which Ninja follows across
    # folders), not the targets that link these libraries: a target dependency would hold back
    # the compiling of every other library until the training is done.
    get_target_property(sources ${target} SOURCES)
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
      PROPERTIES OBJECT_DEPENDS ${stamp})
  endforeach()
  # GCC 12 names a coroutine frame's temporaries per translation unit, so the link takes the
  # frames of one inline coroutine in two files for two definitions of one type (-Wodr); the
  # frames are the same code.
  foreach(executable IN LISTS ARG_LTO_EXECUTABLES)
    if(TARGET ${executable})
      set_property(TARGET ${executable} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
      target_link_options(${executable} PRIVATE -Wno-odr)
    endif()
  endforeach()
endfunction()
