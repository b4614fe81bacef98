# The service callbacks (ServeDaemon and the functions the native service
# calls). Built as objects, like the service itself: a daemon program links
# both directly, so the calls between them and the request entry in
# guard_keepawake resolve whatever the order of the archives.
add_library(guard_service_callbacks OBJECT ${CMAKE_CURRENT_LIST_DIR}/service_callbacks.cpp)
target_link_libraries(guard_service_callbacks PUBLIC guard_keepawake guard_native guard_settings)

guard_add_test(service_callbacks_test LABEL daemon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_callbacks_test.cpp
  LIBS guard_service_callbacks guard_keepawake_testing)
