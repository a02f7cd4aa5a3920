

@pytest.mark.parametrize("name", sorted(ANALYSES))
def test_the_batch_estimate_is_the_output_plus_a_bounded_working_set(name):
    # Sixteen one-hour stereo files at 44.1 kHz: once about 2 GiB each in flight, now their
    # features and a few MiB, so a default batch runs them all at once on a small machine.
    analysis = ANALYSES[name]
    frames = 44100 * 3600
    n_frames = 22050 * 3600 // analysis.hop_length + 1
    rows = analysis.n_bins if analysis.feature == "cqt" else analysis.n_chroma
    output = n_frames * rows * (8 if analysis.complex else 4)
    estimate = analysis.estimate_bytes(frames, 2, 44100)
    assert output < estimate < output + (64 << 20)
    assert analysis.estimate_bytes(frames, 64, 44100) == estimate  # channels cost nothing more
