# Loading a full 1 MiB coupler package, against the tools that do the same work.
add_executable(bench_package_load package_load.cpp)
target_link_libraries(bench_package_load PRIVATE fenlowe_firmware Qt::Core OpenSSL::Crypto)
add_dependencies(bench_package_load fenlowe-cli)
