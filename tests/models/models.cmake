# Unit tests of the models package, one executable.
quorvel_test(models_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/FilePrimitivesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HttpClientTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LegacyModelDirectoryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModelCatalogTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModelInstallerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModelManifestTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModelStoreLocationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModelStoreTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OstrevoModelsToolTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RangedFileDownloadTest.cpp
  LIBS ostrevo_models TIMEOUT 300)
