# A test runs the fixture tool to write model sets.
add_dependencies(${target_name} sonmark-fixtures)
