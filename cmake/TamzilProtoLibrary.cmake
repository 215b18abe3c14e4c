# tamzil_proto_library(<target> ROOT <dir> PROTOS <files relative to ROOT> [GRPC <files>] [IMPORT_DIRS <dirs>] [LIBRARIES <proto libraries>])
#
# Generates C++ from .proto files at build time into the build tree (never committed)
# and compiles it into a static library. Generated headers are included as
# "tamzil/v1/<file>.pb.h". A file is regenerated only when it or protoc changes.
function(tamzil_proto_library target)
  cmake_parse_arguments(P "" "ROOT" "PROTOS;GRPC;IMPORT_DIRS;LIBRARIES" ${ARGN})
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(import_flags "-I${P_ROOT}")
  foreach(dir IN LISTS P_IMPORT_DIRS)
    list(APPEND import_flags "-I${dir}")
  endforeach()

  set(sources "")
  set(headers "")
  foreach(proto IN LISTS P_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
    set(outputs "${out_dir}/${stem}.pb.cc" "${out_dir}/${stem}.pb.h")
    set(plugin_flags "")
    if(proto IN_LIST P_GRPC)
      list(APPEND outputs "${out_dir}/${stem}.grpc.pb.cc" "${out_dir}/${stem}.grpc.pb.h")
      set(plugin_flags "--grpc_out=${out_dir}" "--plugin=protoc-gen-grpc=${TAMZIL_GRPC_CPP_PLUGIN}")
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
      COMMAND protobuf::protoc ${import_flags} "--cpp_out=${out_dir}" ${plugin_flags} "${P_ROOT}/${proto}"
      DEPENDS "${P_ROOT}/${proto}" protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    foreach(output IN LISTS outputs)
      if(output MATCHES "\\.cc$")
        list(APPEND sources "${output}")
      else()
        list(APPEND headers "${output}")
      endif()
    endforeach()
  endforeach()

  # The generated files alone, for the schemas built on this one: their protoc and their
  # compilations need these headers, not this library, whose compilation would hold
  # them back.
  add_custom_target(${target}_headers DEPENDS ${headers})

  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${out_dir}")
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  foreach(library IN LISTS P_LIBRARIES)
    target_link_libraries(${target} INTERFACE ${library})
    target_include_directories(${target} PRIVATE "$<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>")
    add_dependencies(${target} ${library}_headers)
  endforeach()
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
  # Generated code is not ours to fix: keep its warnings out of the build log. Each
  # generated file defines the same file-local tables, so they cannot share a batch.
  target_compile_options(${target} PRIVATE -w)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
endfunction()
