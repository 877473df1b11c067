// The one translation unit that compiles Asio's and Beast's library code.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
