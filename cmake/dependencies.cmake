# Third-party libraries, each behind one target of ours.
find_package(Threads REQUIRED)

add_library(qor_platform_deps INTERFACE)
target_link_libraries(qor_platform_deps INTERFACE Threads::Threads)
if(NOT QOR_WINDOWS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(qor_platform_deps INTERFACE OpenSSL::Crypto)
endif()

# SQLite: Debian's library here; the Windows build compiles the amalgamation.
add_library(qor_sqlite INTERFACE)
if(NOT QOR_WINDOWS)
  find_package(SQLite3 REQUIRED)
  target_link_libraries(qor_sqlite INTERFACE SQLite::SQLite3)
endif()

# Boost (Asio, Beast, URL; header-only), nlohmann JSON and toml++.
add_library(qor_net INTERFACE)
if(NOT QOR_WINDOWS)
  find_package(Boost 1.81 REQUIRED CONFIG)
  find_package(nlohmann_json REQUIRED)
  find_package(tomlplusplus REQUIRED)
  target_link_libraries(qor_net INTERFACE Boost::headers nlohmann_json::nlohmann_json
                                          tomlplusplus::tomlplusplus)
endif()
target_compile_definitions(qor_net INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
