// Asio's compiled code, once for the program. With BOOST_ASIO_SEPARATE_COMPILATION, which this
// library passes on to every library above it, a file that includes Asio no longer compiles and
// optimises its scheduler, reactor and socket operations again: that was a quarter of such a
// file's compile time.
#include <boost/asio/impl/src.hpp>
