/*
 * Each fixed error is built on the first call to its function, and later calls return that same
 * object.
 */
#include "volume/errors.h"

namespace volume {

const core::Error& ErrVolumeExist() {
  static const core::Error err = core::Error::New("volume already exist", core::ErrorKind::kExists);
  return err;
}

const core::Error& ErrVolumeNotExist() {
  static const core::Error err = core::Error::New("volume not exist", core::ErrorKind::kNotFound);
  return err;
}

}  // namespace volume
