"""PyTorch modules of Parakeet TDT (FastConformer encoder, LSTM prediction network, TDT joint) written
from the checkpoint's names and shapes, and their export into the library's Parakeet model folder."""
