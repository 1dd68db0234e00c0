quorvel_test(quorvel_bridge_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/BundleResourceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DispatcherTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PageScriptsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NavigationPolicyTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PageLoadTest.cpp
  LIBS quorvel_bridge)

# JSCValue walking needs JavaScriptCore but no display.
quorvel_test(quorvel_web_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JscJsonTest.cpp
  LIBS quorvel_web)
