// Beast's compiled code and that of Asio's TLS streams, once for the program, as
// runtime/asio_library.cpp does for Asio (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
