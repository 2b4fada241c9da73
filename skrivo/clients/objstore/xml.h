// Reading the XML answers of S3 and Azure Blob.
#pragma once

#include <pugixml.hpp>
#include <string>

namespace skrivo::clients::objstore {

inline std::string Child(const pugi::xml_node& n, const char* name) {
  return n.child(name).text().as_string();
}

}  // namespace skrivo::clients::objstore
