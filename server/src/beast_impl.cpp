// The one translation unit that compiles Boost.Asio and Boost.Beast
// (separate compilation keeps every other file that uses them lighter).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
