// Boost.URL is not packaged as a compiled library: its sources are built here, once.
#include <boost/url/src.hpp>
