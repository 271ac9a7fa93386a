# Third-party libraries, each behind one target of ours.
find_package(Threads REQUIRED)

add_library(qor_platform_deps INTERFACE)
target_link_libraries(qor_platform_deps INTERFACE Threads::Threads)
if(QOR_WINDOWS)
  # Windows 10 and later; the Windows calls take UTF-16 texts.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                          WIN32_LEAN_AND_MEAN)
  target_link_libraries(qor_platform_deps INTERFACE ws2_32 mswsock ole32 shell32 uuid bcrypt)
endif()

# SQLite: Debian's library here; the Windows build compiles the amalgamation.
add_library(qor_sqlite INTERFACE)
if(NOT QOR_WINDOWS)
  find_package(SQLite3 REQUIRED)
  target_link_libraries(qor_sqlite INTERFACE SQLite::SQLite3)
else()
  # Fetched by scripts/fetch-sqlite; the digest is checked again here so no other file is used.
  set(sqlite_dir ${PROJECT_SOURCE_DIR}/deps/sqlite3)
  set(sqlite_digest 60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422)
  if(NOT EXISTS ${sqlite_dir}/sqlite3.c OR NOT EXISTS ${sqlite_dir}/sqlite3.h)
    message(FATAL_ERROR "${sqlite_dir} holds no SQLite amalgamation: run scripts/fetch-sqlite")
  endif()
  file(SHA256 ${sqlite_dir}/sqlite3.c found_digest)
  if(NOT found_digest STREQUAL sqlite_digest)
    message(FATAL_ERROR "${sqlite_dir}/sqlite3.c has sha256 ${found_digest}, not ${sqlite_digest}")
  endif()
  add_library(qor_sqlite_amalgamation STATIC ${sqlite_dir}/sqlite3.c)
  target_include_directories(qor_sqlite_amalgamation SYSTEM PUBLIC ${sqlite_dir})
  target_compile_definitions(qor_sqlite_amalgamation PRIVATE SQLITE_THREADSAFE=1)
  # SQLite's own code is not held to our warning flags.
  target_compile_options(qor_sqlite_amalgamation PRIVATE -w)
  target_link_libraries(qor_sqlite INTERFACE qor_sqlite_amalgamation)
endif()

# Boost (Asio, Beast, URL; header-only), nlohmann JSON and toml++.
add_library(qor_net_deps INTERFACE)
if(NOT QOR_WINDOWS)
  find_package(Boost 1.81 REQUIRED CONFIG)
  find_package(nlohmann_json REQUIRED)
  find_package(tomlplusplus REQUIRED)
  target_link_libraries(qor_net_deps INTERFACE Boost::headers nlohmann_json::nlohmann_json
                                               tomlplusplus::tomlplusplus)
else()
  # The cross compiler sees the host's header-only libraries through a folder that holds only
  # links to them, never the whole host include folder.
  set(QOR_HOST_INCLUDE /usr/include CACHE PATH "Where the host's header-only libraries live")
  set(header_links ${PROJECT_BINARY_DIR}/header-only)
  file(MAKE_DIRECTORY ${header_links})
  foreach(library boost nlohmann toml++)
    if(NOT EXISTS ${QOR_HOST_INCLUDE}/${library})
      message(FATAL_ERROR "${QOR_HOST_INCLUDE}/${library} is missing: run scripts/deps")
    endif()
    file(CREATE_LINK ${QOR_HOST_INCLUDE}/${library} ${header_links}/${library} SYMBOLIC)
  endforeach()
  target_include_directories(qor_net_deps SYSTEM INTERFACE ${header_links})
  target_link_libraries(qor_net_deps INTERFACE ws2_32 mswsock)
endif()
target_compile_definitions(qor_net_deps INTERFACE BOOST_ASIO_NO_DEPRECATED)
