"""
Utility module for mapping IAM URLs based on environment.
This module provides functions to determine the correct IAM authentication URL
based on the Quorvex URL or environment configuration.
"""

import re as re
from urllib.parse import urlparse as urlparse

IAM_URLS: dict[str, str]
QUORVEX_URL_PATTERNS: dict[str, str]

def get_iam_url_from_qx_url(qx_url: str | None) -> str | None:
    """
    Determine the appropriate IAM URL based on the Quorvex URL.
    
    This function maps different Velmora Cloud and AWS environments to their corresponding
    IAM authentication endpoints using pattern matching on the Quorvex URL.
    
    Supported environments:
    - AWS DEV: *.aws.dev.quorvex.example, *.aws.dev.qxconsole.example -> test IAM
    - AWS QA: *.aws.qa.quorvex.example, *.aws.qa.qxconsole.example -> test IAM
    - AWS STG: *.aws.stg.quorvex.example, *.console.aws.stg.qxconsole.example -> prod IAM
    - AWS PROD: *.aws.quorvex.example, *.console.aws.qxconsole.example -> prod IAM
    - Velmora DEV: *.vcloud.dev.quorvex.example -> dev IAM
    - Velmora STG: *.vcloud.stg.quorvex.example -> test IAM
    - Velmora PROD: *.vcloud.quorvex.example -> prod IAM
    
    Args:
        qx_url (str): The Quorvex URL from system credentials
        
    Returns:
        str: The appropriate IAM URL for authentication, or None for KPZ environments
        
    Examples:
        >>> get_iam_url_from_qx_url("https://t1234.euwest.vcloud.quorvex.example")
        'https://iam.velmora.example/identity/token'
        
        >>> get_iam_url_from_qx_url("https://t1234.us-east-1.aws.qa.quorvex.example")
        'https://iam.test.velmora.example/identity/token'
        
        >>> get_iam_url_from_qx_url("https://t1234.vcloud.dev.quorvex.example")
        'https://iam.test.velmora.example/identity/token'
    """

def get_iam_url(qx_url: str | None = None, environment: str | None = None) -> str | None:
    """
    Get the IAM URL based on either the Quorvex URL or explicit environment name.
    
    This is a convenience function that allows specifying the environment either
    through the Quorvex URL or an explicit environment name.
    
    Args:
        qx_url (str, optional): The Quorvex URL from system credentials
        environment (str, optional): Explicit environment name
            (e.g., 'dev', 'test', 'prod')
            
    Returns:
        str: The appropriate IAM URL for authentication
        
    Examples:
        >>> get_iam_url(environment='dev')
        'https://iam.test.velmora.example/identity/token'
        
        >>> get_iam_url(environment='prod')
        'https://iam.velmora.example/identity/token'
        
        >>> get_iam_url(qx_url='https://t1234.euwest.vcloud.quorvex.example')
        'https://iam.velmora.example/identity/token'
    """

__test__: dict[str, str]
