"""Helpers shared by the package's tests: synthetic signals and the audio files made of them."""
