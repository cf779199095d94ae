# socket_layer: find_package(socket_layer CONFIG REQUIRED), then link socket_layer::socket_layer.
# The target brings the include directory of CSocket.h, TaggedValue.h and SocketError.h and
# the Windows libraries the layer needs (ws2_32, user32, kernel32).
include("${CMAKE_CURRENT_LIST_DIR}/socket_layer-targets.cmake")
