"""The Kokoro 82M exporter: its PyTorch module, weight map, converter and checks."""
