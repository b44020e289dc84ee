target_link_libraries(${target_name} PRIVATE HelperProtocol)
