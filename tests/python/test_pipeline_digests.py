"""The file pipeline's outputs, bit for bit: SHA-256 digests of the command line's feature
arrays and of ``velmorand.load``'s samples for a fixed corpus (tests/python/_fixtures/corpus.py:
WAV, FLAC, OGG and MP3; mono, stereo and six channels; 22050, 44100 and 48000 Hz), recorded
from the straightforward reader (soundfile's float decode, NumPy's mean, soxr) before the
reading was made fast. Any change to decoding, mixing or resampling that moves one bit fails
here.

The files are written at test time. A lossless file is the same bytes everywhere; a lossy one
is only the recorded file when soundfile decodes it to the recorded samples (the same encoder
and decoder), and its digests are checked only then."""

import contextlib
import io

import pytest

from _fixtures import corpus

REFERENCE = {
    'vorbis_mono_22050.ogg': '64e44c1990f7aa59e5648ddeeff5790789c284accb540d429d4bb4316ec88f3e',
    'vorbis_stereo_44100.ogg': 'ee7ea62d4d5b9ebe1b9d33427ef2eafaafabf73c53739eec42ac1d2099db0f80',
    'vorbis_stereo_48000.ogg': 'eae053f20de12d27f3aa9a80de30d0d71c42da9624aedd6880e38ff6691ef75b',
    'mpeg_stereo_44100.mp3': '8f7846d6fd0bc9cea789c182b5620219dcbbe9a80f8139f3152fdaaa8cce4a65',
    'mpeg_mono_48000.mp3': '3d34c076e755bd752948b18706e4854615499b71df5317e94365691d752bebdd',
    'mpeg_stereo_22050.mp3': 'f8b5b42a28bb4569d63a3a5ece8541ea966c41f02f0a11a3d08f02657f506c97',
}
CLI = {
    ('cqt', 'pcm16_mono_22050.wav'): 'b067dc527aa4e56c545a31f4866d5d515982ebeeedd3cc06ee59a2c4523b30a8',
    ('cqt', 'pcm16_stereo_44100.wav'): '0664e26de524c356c3b9f997fd54674be6519df5d56ca611b6f85193cd979751',
    ('cqt', 'pcm16_stereo_48000.wav'): '86329173164dcc4e51706696f1b93ae543930d193ab9edb51c35e23d01ffe4c6',
    ('cqt', 'pcm24_stereo_48000.wav'): '2db9848cf2e1eb349ab946773769044f4db0b64e8a2cde6589d254a206a64e00',
    ('cqt', 'pcm32_mono_44100.wav'): '0a0cb0344ce6b16147df81b001c3d32e7d3499a72dfec99df33434e851b86d00',
    ('cqt', 'float_stereo_44100.wav'): 'bdfe320b3d391dde2289d66f018f29cedd33d1d2a3e82bf000aa38eb8d3310e5',
    ('cqt', 'pcm16_6ch_44100.wav'): 'a8de6843ae6e256f22d19a94713c6d36a9da26c3cf132831f88c96c99c4069c9',
    ('cqt', 'pcm16_mono_44100.flac'): 'aa9e59af8cc845f7695be6d202f5f24fa6bd38d8209acb27a35523f4e0389a0b',
    ('cqt', 'pcm16_stereo_48000.flac'): 'eb5f0c541fc8dd61ed098429e932694a19bb8c445b41116855a95e85b6e23e00',
    ('cqt', 'pcm24_stereo_22050.flac'): '8b646663940d38a500022c5ef45b0f22869888d850520fce3fb3c3293ef926a4',
    ('cqt', 'vorbis_mono_22050.ogg'): '3b983b91ac90792fd52e00891774b996f4b9ec9becb724e6db136831d56e800d',
    ('cqt', 'vorbis_stereo_44100.ogg'): '1003dd4879c9f660c1a5b4a8cc841b2cbce9c75e1d01026f302196425cbb22d6',
    ('cqt', 'vorbis_stereo_48000.ogg'): '858c861c9341348b584af4f6ccf2af82eaefc730735e181b25db113b9658c94e',
    ('cqt', 'mpeg_stereo_44100.mp3'): 'b6c39012eb4107e4a89bdf4a01b18ca04e205a5731383d4f5a2429cdb402d90d',
    ('cqt', 'mpeg_mono_48000.mp3'): '26705722f186056505604bf3bdc82cf34d636eedbde56de80b60f15b528e6f5a',
    ('cqt', 'mpeg_stereo_22050.mp3'): '926b6710363806bbdf374eada4fd91a4ae62a8e7189cd6b2553617d4be5b552d',
    ('cqt_complex_native', 'pcm16_mono_22050.wav'): 'f62cfcabe7d9e04d57013af7f5d2ea21f092730f6e655319e4f58dd4dc937d0b',
    ('cqt_complex_native', 'pcm16_stereo_44100.wav'): 'cccf4e107a35a81dadf43c26f1ab877efd5fe522a39376abb5aa03a0e8875b6e',
    ('cqt_complex_native', 'pcm16_stereo_48000.wav'): 'f13cf5c8edc7f44a817a6bc353559a4257135c599165ed196f032ae2ed0ebfd8',
    ('cqt_complex_native', 'pcm24_stereo_48000.wav'): '2873557267777cd132904d9a35f8c751213740060fc87f1b871867dcdd46bb30',
    ('cqt_complex_native', 'pcm32_mono_44100.wav'): 'cd000594f3b028d612f2f0686145f4071804f78a558b91dfe36419ed2f621b3d',
    ('cqt_complex_native', 'float_stereo_44100.wav'): 'a0a5bf23b724d95f17f7b3cbdeaf80e62c5bba1eda4406ee9967da0cb3e6ff40',
    ('cqt_complex_native', 'pcm16_6ch_44100.wav'): 'e5f6fdb89f2e0e9b495dfef3fba94024a271bd44c24f05572a362fd7da7c8247',
    ('cqt_complex_native', 'pcm16_mono_44100.flac'): '62355c037acd249ae235daa2a3a0ebc69c26bdca461e29a877591f8cc5872586',
    ('cqt_complex_native', 'pcm16_stereo_48000.flac'): '330bd6bb242a717f6f177385c6d876832a42942c8f1c1d3ea76391ca9bce422b',
    ('cqt_complex_native', 'pcm24_stereo_22050.flac'): '96d8eb8fe02511023bec496b45b742a2eabbecadd6eaaa630a3693fed1a930e7',
    ('cqt_complex_native', 'vorbis_mono_22050.ogg'): 'd5ba14efb9601af11ade7cc6b0c29b9d71217ccac5f7e8f7ce1c378bcb8dbf92',
    ('cqt_complex_native', 'vorbis_stereo_44100.ogg'): '510de8506126fe3c9a083aab627619ac04ef90cdd03857ee33799a976ffb3d50',
    ('cqt_complex_native', 'vorbis_stereo_48000.ogg'): 'b9c108eb46a3322760165b257be175e211840cd5a64d904210e5c65d020a83f1',
    ('cqt_complex_native', 'mpeg_stereo_44100.mp3'): '7b30ccf69da6a8239a3bb5d1b3dc3473d1b8b5db4cf5cc06dc96c50d1a595b67',
    ('cqt_complex_native', 'mpeg_mono_48000.mp3'): '957b9da8c500916337942fc2e3cc4dd1990d73cde954c9cd1e10b1953507b713',
    ('cqt_complex_native', 'mpeg_stereo_22050.mp3'): 'f518869fb079599ed2aff6d625818bab9440324d68d8c379a512089c46eebc61',
    ('chroma', 'pcm16_mono_22050.wav'): '6004fd09dd7df8b52e4525e86e3ce338232337a66f60a3d588a88bed8dfa64af',
    ('chroma', 'pcm16_stereo_44100.wav'): '31e01776378410ce5ac88e538f4bfb8dee11f954c1413cb95bd74d2a24ca090c',
    ('chroma', 'pcm16_stereo_48000.wav'): '88ef2edf29a5e7aa57b858cb8343603e4423f847fcb63c265ce390be24c239e7',
    ('chroma', 'pcm24_stereo_48000.wav'): '15590e8192d4e77e44e063980a6982735558ec0a4bfb5f848bd96ce436dd3761',
    ('chroma', 'pcm32_mono_44100.wav'): 'c99f00ea172e8b0fbaf71ef801a956dc0b7063805985193426daaf1b7657ea25',
    ('chroma', 'float_stereo_44100.wav'): 'c814cc5be08d530f1f219c6172f6ff5b5bf037639c957bc227969b6652f43883',
    ('chroma', 'pcm16_6ch_44100.wav'): 'faf872bc4810569f13948369c1725c8008380b59a89cee1130731256fa75c8ed',
    ('chroma', 'pcm16_mono_44100.flac'): 'a4cf87b06f2a7e0b981081191534eb6ec84ac6ce13206544cecd79302b2b7a4d',
    ('chroma', 'pcm16_stereo_48000.flac'): 'be1f72d864626d2b511ffebfeee39ecf5474a22d7459af1ac64e178adc682b86',
    ('chroma', 'pcm24_stereo_22050.flac'): 'f7b080f992124b16b14a67fae6debda123d0573199259c5fab2b4580cd2ea5d8',
    ('chroma', 'vorbis_mono_22050.ogg'): 'c65fd53e25b3a1ff39054c395e5b79e2c3d5bd3cccb31e6964950a16149abe92',
    ('chroma', 'vorbis_stereo_44100.ogg'): 'dae128bf18a6c0747375e4e9fbe05057e020e602f2f3269d703b6349c907d4e3',
    ('chroma', 'vorbis_stereo_48000.ogg'): '14371a5078ad11af1b6361b01360f5e41902be290eeeccc8da0b9cb73e53d776',
    ('chroma', 'mpeg_stereo_44100.mp3'): '74fa6987e56f3eb6bf12ee7a8cfdc8c87f3d17a953b589b78d440b766c21cdc2',
    ('chroma', 'mpeg_mono_48000.mp3'): '5f3f4b43bbf1fd9b4cacb187c18505bb4945b57284644241598fe40e7da0dd0f',
    ('chroma', 'mpeg_stereo_22050.mp3'): 'c0e9df4344b7373eaa26e4c03ee13503b750c03cc754ddbd4fd3ffc00a279b92',
}
LOAD = {
    ('default', 'pcm16_mono_22050.wav'): 'c53fa5b2f99e70290caaedc5267272200a63614accc1c6876e822c95d2e9d02a 22050',
    ('default', 'pcm16_stereo_44100.wav'): '6af8fc33481541772e99aa1689ccd684473dddd558cba6e2353c455c02a96c1d 22050',
    ('default', 'pcm16_stereo_48000.wav'): 'bf19bfa9ad3497fa8ce51a8dae61e7ee11c0967d54153fd1eedd575e3e25e7f5 22050',
    ('default', 'pcm24_stereo_48000.wav'): '3fe445742bba86ab1a4f5946afbc210d844a35db30bc650fbe1ad7cdc5b6b5c7 22050',
    ('default', 'pcm32_mono_44100.wav'): 'c2c830e091fcff431514e1091a78c1ccfeb9849f99a72e8a9fd22a9ace3769ff 22050',
    ('default', 'float_stereo_44100.wav'): '27cdeaafdf62bfeab105de9b6539951be1a15d71e545ae5b77edc2756a33eaf3 22050',
    ('default', 'pcm16_6ch_44100.wav'): '9b93ce41f50667b3a31a8265091561c79058b779e537b51199aba7908ea7193e 22050',
    ('default', 'pcm16_mono_44100.flac'): 'e4d8132834c9389e58ef9747c6209399c069503b05dbff1c6dd063b5e36fa27e 22050',
    ('default', 'pcm16_stereo_48000.flac'): '021650329f704e9e667664729b5bfb5a7e5c1e73a4e58a5a45a1b23b9adb0504 22050',
    ('default', 'pcm24_stereo_22050.flac'): '5ad03f81491eb48869557c76e2a498c0c2eb049603b4ccaf8a6cf7e6b494538c 22050',
    ('default', 'vorbis_mono_22050.ogg'): '2e3dfa1ea76c585b9e0c974e4b819366f9fbf51fbad6ca81c02ad1e7a2bf94bb 22050',
    ('default', 'vorbis_stereo_44100.ogg'): '6cf890f4d4acc8930a2ff38c0afab207e19e4b731b2e5ea35bf5a354c559de3e 22050',
    ('default', 'vorbis_stereo_48000.ogg'): 'a3ac83c34ee7ac1da6afef68550f75f5c6be1c4f0aceeab28cd71d6113fd6dfd 22050',
    ('default', 'mpeg_stereo_44100.mp3'): '3fb7755b12839e0c817fa1df5194e47338414eba4f0509f51ba57069441553d0 22050',
    ('default', 'mpeg_mono_48000.mp3'): '6133242addd9e3ef244d3c165d43768c2c932abac097144ce66ee7859c3079dd 22050',
    ('default', 'mpeg_stereo_22050.mp3'): 'faeb34629af2fa3291f221eb50dbad68b7f4405e94b2dde9d16649ec6f3a8fa3 22050',
    ('native_stereo', 'pcm16_mono_22050.wav'): '38eea40b502d6231b3254b3ddf97ac4dc8dbbf514740fa7337092f7eb2c7e295 22050',
    ('native_stereo', 'pcm16_stereo_44100.wav'): '56ff24872534c491d5a1ec45463c68c3797408f2ac1c1208aefcf1efac9096b6 44100',
    ('native_stereo', 'pcm16_stereo_48000.wav'): 'cd5e5a38ca29357ac1926eb7694b445dd2d39dfef04648483c706dc76499693d 48000',
    ('native_stereo', 'pcm24_stereo_48000.wav'): '0c81b04c62ab7a3a0272553257ab1e46ea586cca98a90f991ec56655d0e598b5 48000',
    ('native_stereo', 'pcm32_mono_44100.wav'): 'f7db6e4713768fee41716bf7c5bf6c1802cb43b0f8c4ce592a2c7dd364b277be 44100',
    ('native_stereo', 'float_stereo_44100.wav'): '173a5a8cf4c53da07411138f6955979499860d6039d18ffa3521e760d47b5e35 44100',
    ('native_stereo', 'pcm16_6ch_44100.wav'): 'ac92d659f06a4b12c5a8978c3efa2723e166b0f1a91007c0fe0fc9414f9384c7 44100',
    ('native_stereo', 'pcm16_mono_44100.flac'): 'c84a417d8fa1f69a775eb0b4ff14e8d645c74c4e2b8a7b25cf96d0465200ccce 44100',
    ('native_stereo', 'pcm16_stereo_48000.flac'): 'fde77e57a6ecc33da8e341a4c9325796fdb2355e074cbb804b569c37d2ce7d74 48000',
    ('native_stereo', 'pcm24_stereo_22050.flac'): '150faf15bffd3012b9f181ff5ed60cc1e51f8b36378f7f45e11986b2be30cffc 22050',
    ('native_stereo', 'vorbis_mono_22050.ogg'): 'e9bb2be5f8d7d113f45098ded99e9c704277f6aeb09a3d7f790db6174ad8be7f 22050',
    ('native_stereo', 'vorbis_stereo_44100.ogg'): '335ca0ccf8974f680464794e8ab081a4094410b4e4511f720ead3cabf7fa7a8c 44100',
    ('native_stereo', 'vorbis_stereo_48000.ogg'): '4336b8a7037a29263f5a44125dd2893840a4c66448569d4e0d34ee5145c024df 48000',
    ('native_stereo', 'mpeg_stereo_44100.mp3'): 'de3e1c6895f51359bf4fde428fb36d2ca6739cffaf5d91c7707338b7c4051a00 44100',
    ('native_stereo', 'mpeg_mono_48000.mp3'): '4e12b6e3551b7236aac497a89763c18b63065c7e21670ffef9f821877f92a965 48000',
    ('native_stereo', 'mpeg_stereo_22050.mp3'): 'b2e2b345df1ca9c885db2694938d04ee72191992ca09e0c133ffdd55076c9f7c 22050',
    ('native_mono', 'pcm16_mono_22050.wav'): 'c53fa5b2f99e70290caaedc5267272200a63614accc1c6876e822c95d2e9d02a 22050',
    ('native_mono', 'pcm16_stereo_44100.wav'): 'b918f0e54b44597564c2021708b4367433272330c7ef940098d9a901d780db23 44100',
    ('native_mono', 'pcm16_stereo_48000.wav'): 'f2f22526fe966fd8c4a68e2e57aaf872f92f9c7054055eea36a344d6aedd31d9 48000',
    ('native_mono', 'pcm24_stereo_48000.wav'): 'a8143d64b13daeb6bad4fbfe66b6bd3860cdacff101c599932b7946238535a1c 48000',
    ('native_mono', 'pcm32_mono_44100.wav'): 'ef0b9c1561c84a637682bbd014d49a5d7389be6ac5c9fb4e53d5d0cb33e13240 44100',
    ('native_mono', 'float_stereo_44100.wav'): '274280dffb0f3dd5a18fd03d8daebdfd2124b88540c31dcb92aaab1bb512b174 44100',
    ('native_mono', 'pcm16_6ch_44100.wav'): '7873800df52d02f34a4f35f3828414ab44b2d7e1ef4068ed7eee0f43f0593162 44100',
    ('native_mono', 'pcm16_mono_44100.flac'): '4f112ad398d66bfe81664a2ec66baf6299ea62f91b9df18de48cfdd53ff73a67 44100',
    ('native_mono', 'pcm16_stereo_48000.flac'): '2615e5ef917b4754cdaf42db77f894707f209884c1674907a413a2e0afbd03d8 48000',
    ('native_mono', 'pcm24_stereo_22050.flac'): '5ad03f81491eb48869557c76e2a498c0c2eb049603b4ccaf8a6cf7e6b494538c 22050',
    ('native_mono', 'vorbis_mono_22050.ogg'): '2e3dfa1ea76c585b9e0c974e4b819366f9fbf51fbad6ca81c02ad1e7a2bf94bb 22050',
    ('native_mono', 'vorbis_stereo_44100.ogg'): 'c978f2eff63ea3632a5644c4318bf953badc01b701907afa53d6717e15954ad3 44100',
    ('native_mono', 'vorbis_stereo_48000.ogg'): '7c385c37eb6b09bfb340fe904494fa37c122ed6f1d4975bc558137bd1973ba79 48000',
    ('native_mono', 'mpeg_stereo_44100.mp3'): '6cffd1d4811923323da8993db8a743be4794450cd56c1ebca48dbef3b939182f 44100',
    ('native_mono', 'mpeg_mono_48000.mp3'): 'deb9af872d62b613f4ce640164a3c0de23899ff5135ad47ff96cb111084d0baa 48000',
    ('native_mono', 'mpeg_stereo_22050.mp3'): 'faeb34629af2fa3291f221eb50dbad68b7f4405e94b2dde9d16649ec6f3a8fa3 22050',
    ('float64_44100', 'pcm16_mono_22050.wav'): 'e46ecaf4d7e07f56569839ba08741742dd05cdf7f19905c7436d5827a2cfb103 44100',
    ('float64_44100', 'pcm16_stereo_44100.wav'): 'caed901d9375135fa0ea4213294a0aa472fd8aca21d32582a57605665595511c 44100',
    ('float64_44100', 'pcm16_stereo_48000.wav'): '0cdea07dbbd94f77f831bda16ca705ceb50b83c2779eccc6fd581dab7add9bcd 44100',
    ('float64_44100', 'pcm24_stereo_48000.wav'): 'd7fbb11f2b3490395dd981c2b168d1ee0003130355024a1866b001c424b7076c 44100',
    ('float64_44100', 'pcm32_mono_44100.wav'): '697cc6ce39b3f2f6d0bc8e049bfd61cedfec46e844c787be64f72d28e8cb1735 44100',
    ('float64_44100', 'float_stereo_44100.wav'): 'c88b5c2088aff11aa770a36f6c811b7c39075e80c17a6b412af389356067429f 44100',
    ('float64_44100', 'pcm16_6ch_44100.wav'): 'ff81a5ab2d9383a70e4a2c35e5155e5728d88ebd3600960e76aecb37237f038d 44100',
    ('float64_44100', 'pcm16_mono_44100.flac'): '4edd7da972d7b9b547b852ec3d9c2b9f143ba5d8d7fc64ed2a5b6a8ae350b1db 44100',
    ('float64_44100', 'pcm16_stereo_48000.flac'): '80a1796e64426f02cad796318dbee0546906dd05eca4abce2e6fd2c02f1cc5e2 44100',
    ('float64_44100', 'pcm24_stereo_22050.flac'): '3062b8cd965f24fd2ccf498f93e909a12d2b8d9c2cf046856ded13cdc30179b8 44100',
    ('float64_44100', 'vorbis_mono_22050.ogg'): '492b66d4e86ddadc14cdbd182e6e195c0839c869c527b7488b4562c200fcd1d8 44100',
    ('float64_44100', 'vorbis_stereo_44100.ogg'): '2e72aed911c1fb5375c4cf8ecefcb65b64468e43fecafefe7b4aad09e5422035 44100',
    ('float64_44100', 'vorbis_stereo_48000.ogg'): 'da15fc91106e5d2e1f4cc2fc0924a17aa623ab60278fb9afdeffd74e73d615f4 44100',
    ('float64_44100', 'mpeg_stereo_44100.mp3'): '6100ba8875d2e8f8eaea66d2cc64750c2c8c28bae34e39dc07641e20a55b4cce 44100',
    ('float64_44100', 'mpeg_mono_48000.mp3'): 'c62c2a5bf2cc57d33811b3ed89380acf1573fc147ea01dbf209e2b8f436072d2 44100',
    ('float64_44100', 'mpeg_stereo_22050.mp3'): '85586df0482dcf8b64bef200542a736ed8a2b91d3663c3ae060602d292ff2507 44100',
    ('part_16000', 'pcm16_mono_22050.wav'): 'd413c01dada7966527f4f4f37b441ddc5865e1637a67e0c815bc76121146e978 16000',
    ('part_16000', 'pcm16_stereo_44100.wav'): 'ca072c656be57fabc3683732aee66cccc04ec84ab75e4f9be72cbcc9e7029be3 16000',
    ('part_16000', 'pcm16_stereo_48000.wav'): '7006ecb1a3d171ef24716a3606f0ec9809f224f63832e99d9d684339e32cde64 16000',
    ('part_16000', 'pcm24_stereo_48000.wav'): 'b125afe69c4e65363ab7c5e7f4daa9f83f83027f99772fe30b8e3ec2b701dc14 16000',
    ('part_16000', 'pcm32_mono_44100.wav'): '5a5e320582cd80c2b8e0c5dc8acb780d235208588f9d583688b8fce0cca15024 16000',
    ('part_16000', 'float_stereo_44100.wav'): '099d557887baef9bd5e4991e36bae243d25e08b825f87b1873560064c6cb75e5 16000',
    ('part_16000', 'pcm16_6ch_44100.wav'): '930f240d39e6ce886b8471bb6d44773ba79aa0e214aed214dd3057b1ee601232 16000',
    ('part_16000', 'pcm16_mono_44100.flac'): 'fefd1ee93863c05b7a690182523d37d4222435fda6caa28da5925f93fe35e688 16000',
    ('part_16000', 'pcm16_stereo_48000.flac'): '5ed9de256ea07b63dccc605866208ce7dc50309538c6e2ecc05562bd5628dd22 16000',
    ('part_16000', 'pcm24_stereo_22050.flac'): '0961d9ed8aa12423ef0a6fa62414bd0bc653dc0f942c13a1b9486093edeecc1c 16000',
    ('part_16000', 'vorbis_mono_22050.ogg'): '37826bd07aa125e46349717037c225ab5651b34d21a2b766208d19809f14d57c 16000',
    ('part_16000', 'vorbis_stereo_44100.ogg'): 'a9436ea962f842238daef5e5b261b373a70f7d571b9d8a286c0765b4a9462b55 16000',
    ('part_16000', 'vorbis_stereo_48000.ogg'): '9b3f5a76ddc330ca64a690da23e52012febc42c715219ba12a52ad7f7026c292 16000',
    ('part_16000', 'mpeg_stereo_44100.mp3'): '28b53fbf13a3567ca34e8f29838722018bb3cb7bd5cd0393584aac946e231bb1 16000',
    ('part_16000', 'mpeg_mono_48000.mp3'): '4a04cba31dfdd9e85f7afaf7c65d9b878be187b94bf602a54348ff23e2d989cc 16000',
    ('part_16000', 'mpeg_stereo_22050.mp3'): 'e86b6af4ea5760e491173a632d19b023eb074e17e86b6623acb9f8c493c4e364 16000',
}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return corpus.write_all(tmp_path_factory.mktemp("corpus"))


def _checked(files):
    """The files whose digests apply here: every lossless one, and each lossy one whose
    encoding is the recorded one."""
    kept = {}
    for name, path in files.items():
        if name in REFERENCE and corpus.reference_digest(path) != REFERENCE[name]:
            continue
        kept[name] = path
    if not kept:
        pytest.skip("no corpus file can be written by this libsndfile")
    return kept


def _compare(found, recorded):
    differ = sorted(key for key, value in found.items() if recorded[key] != value)
    assert not differ, f"outputs that changed: {differ}"


def test_command_line_features_are_the_recorded_bits(files, tmp_path):
    checked = _checked(files)
    with contextlib.redirect_stdout(io.StringIO()):
        found = corpus.cli_digests(checked, tmp_path)
    _compare(found, CLI)


def test_load_returns_the_recorded_samples(files):
    _compare(corpus.load_digests(_checked(files)), LOAD)


def test_the_corpus_covers_every_format_and_layout(files):
    # A file missing from the table would silently go unchecked.
    kinds = {(f.fmt, f.channels > 1) for f in corpus.FILES if f.name in files}
    assert {fmt for fmt, _ in kinds} >= {"WAV", "FLAC"} and len(files) == len(
        [f for f in corpus.FILES if corpus.available(f)]
    )
    for name in files:
        assert all((run, name) in CLI for run in corpus.CLI_RUNS)
        assert all((request, name) in LOAD for request in corpus.LOAD_REQUESTS)
