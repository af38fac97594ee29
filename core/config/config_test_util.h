// Builds policy objects from JSON text for the configuration tests.
#pragma once

#include <boost/json/parse.hpp>
#include <memory>
#include <string>

#include "core/policy/policy.h"

namespace dorrik::testing {

inline std::shared_ptr<SystemPolicyObject> PolicyObject(const std::string& name, const std::string& json) {
  auto obj = std::make_shared<SystemPolicyObject>();
  obj->AppName = name;
  obj->AppConfig = boost::json::parse(json).as_object();
  create_policy_object(obj->AppConfig, name, obj->Obj);
  return obj;
}

}  // namespace dorrik::testing
