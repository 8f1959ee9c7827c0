# The three programs. Daemon-only and management-only code lives in modules
# of their own (cmake/modules/), which `cirrad` already contains.
add_executable(cirradd src/cirradd.cc)
target_link_libraries(cirradd PRIVATE cirrad)
add_executable(cirrad_cgi src/cirrad_cgi.cc)
target_link_libraries(cirrad_cgi PRIVATE cirrad)
add_executable(cirradctl src/cirradctl.cc)
target_link_libraries(cirradctl PRIVATE cirrad)
