#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "imaging/cancel_watch.h"
#include "imaging/errors.h"
#include "imaging/gainmap.h"
#include "imaging/image_ref.h"
#include "imaging/load.h"
#include "imaging/types.h"

namespace tessarind::imaging {

// An opened image: the input bytes, the image decoded when it was opened, and,
// for a Source made by the processing driver, the processed but not yet
// encoded image with its gain map. Owns every libvips handle it holds until
// Close() or destruction. Belongs to one thread at a time.
class Source {
 public:
  Source() = default;
  Source(Source&&) noexcept = default;
  Source& operator=(Source&& o) noexcept;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() = default;

  // The input bytes; empty for a Source made by the processing driver.
  std::string_view Bytes() const noexcept {
    return buf_ ? std::string_view(*buf_) : std::string_view();
  }
  ImageType Type() const noexcept { return metadata_.Type; }
  imaging::Size Size() const noexcept { return metadata_.Size; }
  imaging::Metadata Metadata() const { return metadata_; }

  // Releases every handle still held. Metadata and bytes stay readable; a
  // second call does nothing.
  void Close() noexcept;

  // Runs the pipeline and encodes (process.cc). Can be called again, e.g. to
  // retry with another output type: later calls decode the bytes again.
  Expected<Result> Process(Options o);

  // Runs the pipeline without encoding and gives a new Source holding the
  // result, for the next step of a chain of operations (process.cc). This
  // Source stays open and owned by its caller.
  Expected<Source> Transform(Options o);

  // The image for one processing call, owned by the caller: the image decoded
  // at opening the first time, a new handle on the transformed image of a
  // driver-made Source, else the bytes decoded again.
  Expected<ImageRef> image();

  // The gain map to carry through one processing call, owned by the caller: a
  // clone of the stored one for a driver-made Source, else the one read from
  // the bytes (null when there is none). Only a failed clone is an error.
  Expected<std::unique_ptr<Gainmap>> gainmap() const;

  // Whether a run with these options and output type keeps every frame.
  bool animates(const Options& o, ImageType type) const;

 private:
  friend Expected<Source> NewSource(std::shared_ptr<const std::string> bytes);

  struct Run {
    ImageRef image;
    std::unique_ptr<Gainmap> gain;
    ImageType type = ImageType::UnknownType;
    // Holds the images decoded for the run armed against the options'
    // cancellation until the run's last evaluation is over.
    CancelWatch watch{nullptr};
  };
  // The output type, the page checks and reloads, the frames or the single
  // image through the pipeline. Sets o.Type to the output type.
  Expected<Run> run(Options& o);

  // Declared first so that it is destroyed last: libvips reads the bytes
  // lazily for as long as an image decoded from them lives.
  std::shared_ptr<const std::string> buf_;
  // For a driver-made Source: the bytes of the Source it came from, which its
  // transformed image may still read. Not reported by Bytes().
  std::shared_ptr<const std::string> keepalive_;
  ImageRef header_;
  imaging::Metadata metadata_;
  ImageRef transformed_;
  std::unique_ptr<Gainmap> gain_;
  bool animated_ = false;
  bool stripMetadata_ = false;
  bool noProfile_ = false;
};

// Opens `bytes` and records its metadata; the Source shares the bytes.
// Fails with ErrEmptyBuffer or ErrUnsupportedFormat.
Expected<Source> NewSource(std::shared_ptr<const std::string> bytes);
Expected<Source> NewSource(std::string bytes);

}  // namespace tessarind::imaging
