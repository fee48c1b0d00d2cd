// Boost.URL is used header-only: this file compiles its implementation once.
#include <boost/url/src.hpp>
