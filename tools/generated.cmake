# Sources made at build time by the generators in tools/ (host Python, so cross-builds work).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(generated_dir ${PROJECT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${generated_dir})

add_custom_command(
  OUTPUT ${generated_dir}/icon_bytes.cpp ${generated_dir}/busy.ico
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/make_icon.py
          --ico ${generated_dir}/busy.ico --cpp ${generated_dir}/icon_bytes.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_icon.py
  COMMENT "Drawing the tray icon" VERBATIM)
target_sources(qor_tray PRIVATE ${generated_dir}/icon_bytes.cpp)

# The build time is taken anew whenever a source of the program changes, so a build with
# nothing to do stays a build with nothing to do.
file(GLOB_RECURSE build_time_inputs CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h)
add_custom_command(
  OUTPUT ${generated_dir}/build_time.cpp
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/build_time.py
          ${generated_dir}/build_time.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/build_time.py ${build_time_inputs}
  COMMENT "Recording the build time" VERBATIM)
target_sources(qor_console PRIVATE ${generated_dir}/build_time.cpp)
