// Lists the capture devices in rank order with their identity and capabilities, and the type
// each would be set to for a request.
//
//   capture_list [--request FORMAT WIDTHxHEIGHT FPS]
//   FORMAT: a capture code (0 any, 1 I420, 2 YV12, 3 YUY2, 4 UYVY, 5 RGB24, 13 MJPG)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/capture/video_cap_device.h"

namespace {

// Takes the lowest byte first, the order in which a FOURCC is packed: 0x32595559 becomes "YUY2".
std::string FourccText(uint32_t f) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(char((f >> (8 * i)) & 0xFF));
  return s;
}

int Usage() {
  std::fprintf(stderr, "usage: capture_list [--request FORMAT WIDTHxHEIGHT FPS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool has_request = false;
  Morvia::VideoCapCapability request;
  float fps = 30.0f;
  for (int i = 1; i < argc; ++i) {
    // Three values must follow the option, which makes the three ++i steps below stay inside argv.
    // If the option is repeated, the last request counts.
    if (std::strcmp(argv[i], "--request") == 0 && i + 3 < argc) {
      has_request = true;
      request.format = std::atoi(argv[++i]);
      if (std::sscanf(argv[++i], "%dx%d", &request.width, &request.height) != 2) return Usage();
      fps = float(std::atof(argv[++i]));
    } else {
      return Usage();
    }
  }
  Morvia::ComPtr<Morvia::IVideoCapDeviceMaker> maker;
  if (Morvia::CreateHybridVideoCapDeviceMaker(maker.Receive()) != Morvia::kOk) {
    std::fprintf(stderr, "capture_list: cannot list devices\n");
    return 1;
  }
  int count = 0;
  maker->GetDeviceCount(&count);
  if (count == 0) std::printf("no capture devices\n");
  for (int i = 0; i < count; ++i) {
    Morvia::ComPtr<Morvia::IVideoCapDevice> device;
    // A device that cannot be had is skipped without renumbering the others, so the number printed
    // is still the index that GetDevice takes, and the one to give capture_grab as --device.
    if (maker->GetDevice(uint32_t(i), device.Receive()) != Morvia::kOk) continue;
    // The name, path, rank and media type choice are called on the concrete class. The cast is not
    // checked at run time, so it depends on this maker handing out CV4L2VideoCapDevice objects.
    auto* d = static_cast<Morvia::CV4L2VideoCapDevice*>(device.Get());
    // The -1 stands for no USB identity: unless GetUsbIds sets a vendor, the usb column is left
    // out.
    int vendor = -1, product = -1, hd = 0;
    device->GetUsbIds(&vendor, &product);
    device->GetHDClass(&hd);
    std::printf("%d: \"%s\" %s (%s) kind %d rank %d hd %d", i, d->name().c_str(),
                d->path().c_str(), d->node().c_str(), d->kind(), d->rank(), hd);
    if (vendor >= 0) std::printf(" usb %04x:%04x", vendor, product);
    if (d->quirk() >= 0) std::printf(" quirk %d", d->quirk());
    std::printf("\n");
    Morvia::VideoCapCapability c;
    // There is no count to ask for here; the index rises until GetCapability returns something
    // other than kOk.
    for (uint32_t k = 0; device->GetCapability(k, &c) == Morvia::kOk; ++k) {
      std::printf("   format %2d %4dx%-4d %6.2f..%6.2f fps\n", c.format, c.width, c.height,
                  double(c.min_fps), double(c.max_fps));
    }
    if (has_request) {
      Morvia::CapChoice choice;
      // Three outcomes: false means nothing fits, true without has_type means the device is left
      // as it is, and true with has_type carries the type to set. Its interval is in 100 ns units,
      // so 30 fps is about 333333.
      if (!d->ChooseMediaType(&request, fps, &choice)) {
        std::printf("   request: no type\n");
      } else if (!choice.has_type) {
        std::printf("   request: the device keeps its current type\n");
      } else {
        std::printf("   request: %s %dx%d interval %lld (100 ns)\n",
                    FourccText(choice.type.fourcc).c_str(), choice.type.width, choice.type.height,
                    static_cast<long long>(choice.type.avg_time_per_frame));
      }
    }
  }
  return 0;
}
