"""Runs trained reinforcement-learning agents for inference.

The package consists of compiled modules, imported by their qualified names:
``kavio_inference.kestin`` (InferenceEngine), ``corvel`` (BaseSkillProcessor),
``dremun`` (ONNXSkillProcessor), ``tilmar`` (ONNXSelectorProcessor),
``molvend`` (create_dremun), ``sorvat`` (ONNXInferenceEngine),
``pavline`` (ensure_onnx_model_has_action_mask) and ``halvic``
(InferenceNetworkMgr).
"""
