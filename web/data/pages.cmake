# The interface reads and writes records through the data library; the page glue lives in app/.
target_sources(corvanta_web PRIVATE ${CMAKE_SOURCE_DIR}/web/app/data_access.cpp)
target_link_libraries(corvanta_web PUBLIC corvanta_data)
