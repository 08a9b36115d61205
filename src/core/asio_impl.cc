// Asio is built with separate compilation: its implementation is compiled
// here once instead of in every file that uses it.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
