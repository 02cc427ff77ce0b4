// The cases every backend must pass; the environments are instantiated beside each backend's tests.

#include "internal/storage/testing/contract_cases.h"
