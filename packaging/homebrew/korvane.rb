# Homebrew formula: builds the shim from the source release (scripts/release.sh writes
# dist/korvane-VERSION.tar.gz and this file with its url and sha256 filled in, as dist/korvane.rb)
# and installs the companion beside it with `cmake --install`.
class Korvane < Formula
  desc "Permission hook for agent hosts: a small shim and its policy daemon"
  homepage "https://korvane.invalid/"
  url "https://korvane.invalid/releases/korvane-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"

  depends_on "cmake" => :build
  depends_on "fast_float" => :build
  depends_on "python@3.13"

  def install
    system "cmake", "-S", ".", "-B", "build", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
    # Compiled once here: a daemon start must not pay for it.
    system Formula["python@3.13"].opt_bin/"python3.13", "-m", "compileall", "-q", lib/"korvane/python"
  end

  def caveats
    <<~EOS
      Register the hooks with the agent host, then check that a hook is decided:
        korvane setup --host-settings PATH-OF-THE-HOST'S-SETTINGS
        korvane doctor
      After `brew upgrade korvane`, run `korvane setup` again.
    EOS
  end

  test do
    assert_match "korvane companion #{version}, shim #{version}",
                 shell_output("#{bin}/korvane --version")
    settings = testpath/"settings.json"
    settings.write "{}"
    system bin/"korvane", "setup", "--host-settings", settings, "--no-service"
    assert_match "PreToolUse", settings.read
    system bin/"korvane", "doctor"
  end
end
