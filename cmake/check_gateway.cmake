# The default gateway must be an address the program itself accepts: https, a host that
# is BROKER_API_DOMAIN or one of its sub-domains, and a plain path. Included by the
# project, and run alone as a script by the tests:
#   cmake -DDEFAULT_GATEWAY=... -DBROKER_API_DOMAIN=... -P cmake/check_gateway.cmake
function(kr_check_gateway gateway domain)
  set(ok FALSE)
  if(gateway MATCHES "^https://([a-z0-9.-]+)(/[A-Za-z0-9/_.-]*)?$")
    set(host "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
    string(LENGTH "${host}" host_len)
    string(LENGTH ".${domain}" tail_len)
    if(host STREQUAL domain)
      set(ok TRUE)
    elseif(host_len GREATER tail_len)
      math(EXPR start "${host_len} - ${tail_len}")
      string(SUBSTRING "${host}" ${start} -1 tail)
      if(tail STREQUAL ".${domain}")
        set(ok TRUE)
      endif()
    endif()
    if(path MATCHES "\\.\\.")
      set(ok FALSE)
    endif()
  endif()
  if(NOT ok)
    message(FATAL_ERROR "DEFAULT_GATEWAY \"${gateway}\" is not an https address on "
                        "BROKER_API_DOMAIN \"${domain}\" or a sub-domain of it")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  kr_check_gateway("${DEFAULT_GATEWAY}" "${BROKER_API_DOMAIN}")
endif()
