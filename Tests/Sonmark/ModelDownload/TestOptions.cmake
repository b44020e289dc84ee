# The cache's cross-process tests run a second process.
add_dependencies(${target_name} compile-lock-child)
