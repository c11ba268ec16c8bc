# Run by CTest after the discovered caddy_test cases are loaded: marks the real-Caddy cases, so
# `ctest -LE real_caddy` leaves them out where no private network namespace can be made.
foreach(t IN LISTS caddy_test_TESTS)
  if(t MATCHES "^RealCaddy")
    set_tests_properties("${t}" PROPERTIES LABELS "caddy;real_caddy")
  endif()
endforeach()
